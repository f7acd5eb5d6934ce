// Keys and signatures made by the minisign program, so that the checks are tried against the
// owner of the format and never against this project's own idea of it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quenlo::testing {

// A key pair made by `minisign -G -W` (no password), in a folder of its own.
struct MinisignKeys {
  explicit MinisignKeys(std::string program) : minisign(std::move(program)) {}

  std::string minisign;
  TempDir dir;
  std::string publicFile = dir.File("key.pub");
  std::string secretFile = dir.File("key.sec");
  bool made = !minisign.empty() && RunQuiet({minisign, "-G", "-W", "-p", publicFile, "-s", secretFile});

  // The key id minisign writes in the .pub file's comment line ("... public key <id>"), in 16
  // digits: minisign drops leading zeros, which a fixed-width text keeps.
  std::string PrintedKeyId() const {
    std::string text = ReadFile(publicFile);
    std::string firstLine = text.substr(0, text.find('\n'));
    std::string id = firstLine.substr(firstLine.rfind(' ') + 1);
    return std::string(16 - std::min<std::size_t>(id.size(), 16), '0') + id;
  }

  // The signature `minisign -S` writes for file (at file.minisig): minisign's own trusted comment
  // when comment is empty; the legacy algorithm when asked.
  std::string Sign(const std::string& file, const std::string& comment = "", bool legacy = false) const {
    std::vector<std::string> command{minisign, "-S", "-s", secretFile, "-m", file};
    if (legacy) command.push_back("-l");
    if (!comment.empty()) command.insert(command.end(), {"-t", comment});
    if (!RunQuiet(command)) return {};
    return ReadFile(file + ".minisig");
  }
};

}  // namespace quenlo::testing
