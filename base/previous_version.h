// The previous version of a target, kept beside it at each commit as ".<name>.previous" so that
// a broken release can be taken back (zorvan-update --rollback).
#pragma once

#include <string>

#include "base/result.h"

namespace zorvan {

// ".<name>.previous" in target's folder.
std::string PreviousVersionPath(const std::string& target);

// Keeps the target as it is now while a commit replaces it. Made before the commit's rename: it
// hard-links the target to a private name beside it when the target has no other name (else, or
// where a link cannot be made, copies it there, its mode and time kept). Keep, after the rename,
// renames that file over PreviousVersionPath, so the one kept file is replaced only by a whole
// one. Nothing here changes the mode of an existing inode: the kept file has the old file's mode. Without Keep (the
// commit failed) the private file goes in the destructor. A missing target keeps nothing.
class PreviousVersion {
 public:
  explicit PreviousVersion(const std::string& target);
  PreviousVersion(const PreviousVersion&) = delete;
  PreviousVersion& operator=(const PreviousVersion&) = delete;
  ~PreviousVersion();

  // Whether the old target was set aside; the reason when it could not be (75).
  const Status& Aside() const { return aside_; }
  // Makes the set-aside file the kept previous version. Nothing to do (success) when there was no
  // old target; 75 with the reason when it was not set aside or cannot be put in place.
  Status Keep();

 private:
  std::string pending_;  // the set-aside file; "" when none was made
  std::string kept_;     // PreviousVersionPath(target)
  Status aside_;
};

// Puts the kept previous version back over target, atomically (a rename, then the folder is
// flushed); a kept file with no other name takes the target's permission bits when there is a
// target. The kept file is then gone:
// a second restore finds none.
enum class Restored { kRestored, kNoneKept };
Result<Restored> RestorePreviousVersion(const std::string& target);

}  // namespace zorvan
