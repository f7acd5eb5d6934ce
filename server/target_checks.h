// What the server makes sure of about a target before a download, and how a job's failure on
// the target's folder is told: in the errno's words, naming the target, never the temporary
// file. Each target keeps at most one rejected download beside it, under a fixed name.
#pragma once

#include <string>

namespace zorvan::targets {

// The folder of a path: "/" for a file at the top, "." for a bare name.
std::string FolderOf(const std::string& path);

// The file a target names: a symbolic link (or a chain of them) followed to where it points, the
// path then made absolute without links; any other path as it is. A job writes the file a link
// names and leaves the link a link, as `curl -o` does.
std::string ResolvedTarget(const std::string& target);

// Why target cannot be written, "" when it can: its folder must exist and be writable by this
// process, and the target must be a regular file or absent (a link counts as what it names).
// "cannot write /a/tool.bin: Read-only file system", "cannot write /a/tool.bin: not a regular
// file", "cannot write /a/b/tool.bin: /a/b: No such file or directory".
std::string TargetProblem(const std::string& target);

// TargetProblem, and when there is none, the kept rejected download of an earlier job for
// target goes (a new job for the target is under way).
std::string ReadyTarget(const std::string& target);

// Where target's rejected download is kept: ".<name>.rejected" in target's folder.
std::string KeptRejectionPath(const std::string& target);

// The error text of a failed job for target whose temporary file is tempFile. The library's
// "Unable to open file 'TEMP'" and its numbered file errors ("Error while processing: 61")
// become "cannot write TARGET: No space left on device"; its "Webserver rejection" moves the
// file to KeptRejectionPath (replacing the earlier one) and names it there. Any other message
// stays as it is.
std::string FailedJobText(const std::string& message, const std::string& tempFile,
                          const std::string& target);

// Moves a rejected download to KeptRejectionPath(target) and returns the rejection text that
// names where it is now (tempFile itself when it cannot move).
std::string KeepRejectedFile(const std::string& tempFile, const std::string& target);

}  // namespace zorvan::targets
