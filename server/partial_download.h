// The part of an https download that a transient failure left, kept beside its target for the
// next job to continue: `.<name>.partial` (0600, the bytes) and `.<name>.partial.from` (the URL
// and the validator that If-Range sends, one per line). A side file rather than extended
// attributes: it stays on every file system the target may be on (tmpfs and network file systems
// drop user attributes). At most one partial download per target; it goes when the target is
// committed or a job for another URL starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvan::partial {

// What a job continues from: the bytes so far and the validator of the reply that sent them.
struct Kept {
  int64_t size = 0;
  std::string validator;  // an ETag (preferred) or a Last-Modified value
};

// Keeps tempFile as the partial download of localFile from url (renamed, never copied); false
// when it could not be (tempFile is then as it was). Replaces an older partial download.
bool Keep(const std::string& tempFile, const std::string& localFile, const std::string& url,
          const std::string& validator);

// As Keep, but a second name for tempFile rather than a rename: a download that a cancel ends
// keeps what it writes until the library removes tempFile, which leaves the partial download.
bool KeepLinked(const std::string& tempFile, const std::string& localFile, const std::string& url,
                const std::string& validator);

// The size of localFile's partial download; 0 when none is kept.
int64_t KeptSize(const std::string& localFile);

// Moves the partial download of localFile from url, if one is kept, over tempFile and gives
// what it holds; a partial download from another URL (or one that cannot be read, or one whose
// inode has another name, which appending would change too) is removed and nothing is given.
// When nothing is given, tempFile may be gone: the caller makes it anew.
std::optional<Kept> Take(const std::string& localFile, const std::string& url,
                         const std::string& tempFile);

// Removes localFile's partial download and its side file, if any.
void Forget(const std::string& localFile);

}  // namespace zorvan::partial
