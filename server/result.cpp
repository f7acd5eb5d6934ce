/*
 * Maps the server's error numbers to their standard texts, which MakeError uses when it is given
 * no detail.
 */
#include "result.h"

namespace zorvan {

std::string ErrorText(int32_t number) {
  switch (number) {
    case kInvalidArgument: return "Invalid procedure call or argument";
    case kOverflow: return "Overflow";
    case kOutOfMemory: return "Out of memory";
    case kSubscriptOutOfRange: return "Subscript out of range";
    case kTypeMismatch: return "Type mismatch";
    case kFileNotFound: return "File not found";
    case kFileAccess: return "Path/File access error";
    case kEntryPointNotFound: return "Specified DLL function not found";
    case kKeyExists: return "This key is already associated with an element of this collection";
    // kLimit and kInvalidArgs also land here, so MakeError needs an explicit text for them or the
    // message is empty.
    default: return "";
  }
}

}  // namespace zorvan
