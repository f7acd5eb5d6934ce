// The process-wide ResponseBuffer: the body of the last memory-mode window job. Shared ownership:
// a job keeps the bytes it stored alive while its done text, which names their address, is being
// delivered, even when another job or a WEBResponse call replaces the buffer meanwhile.
#pragma once

#include <memory>
#include <string>

namespace quenlo {

using ResponseBytes = std::shared_ptr<const std::string>;

// Takes the body over as the buffer's content and returns a reference that keeps it alive.
// Throws std::bad_alloc when the shared holder cannot be made; the buffer is then unchanged.
ResponseBytes ReplaceResponseBuffer(std::string&& body);

// Empties the buffer (the bytes live on while a reference to them is held). Never throws: when the
// buffer cannot be made on its first use, there is nothing in it to empty.
void EmptyResponseBuffer() noexcept;

// The buffer's content now; empty, never null.
ResponseBytes CurrentResponseBuffer();

}  // namespace quenlo
