// The library's frame: host strings, GetString, DoLog, and the shared library's export list.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "transfer/include/Quenlo.h"

namespace {

using namespace std::string_literals;

std::string Bytes(HostString s) { return std::string(s, SysStringByteLen(s)); }

TEST(HostStrings, CarryTheirLengthAndAZeroAfterThem) {
  HostString s = SysAllocStringByteLen("a\0b", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Bytes(s), "a\0b"s);
  EXPECT_EQ(s[3], '\0');
  int32_t stored;
  std::memcpy(&stored, s - sizeof stored, sizeof stored);  // the length just before the bytes
  EXPECT_EQ(stored, 3);
  SysFreeString(s);

  HostString zeros = SysAllocStringByteLen(nullptr, 4);
  EXPECT_EQ(Bytes(zeros), std::string(4, '\0'));
  SysFreeString(zeros);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocStringByteLen("x", 0xFFFFFFFFu), nullptr);  // beyond the 32-bit length
}

TEST(GetStringTest, CopiesExactlyTheBytes) {
  struct Case {
    const char* address;
    int32_t length;
    std::string bytes;
  };
  const char source[] = "ab\0cd\0ef";
  for (const Case& c : {Case{nullptr, 5, ""}, Case{source, 0, ""}, Case{source, -3, ""},
                        Case{nullptr, 0, ""}, Case{source, 5, "ab\0cd"s}, Case{source, 1, "a"}}) {
    HostString s = GetString(c.address, c.length);
    ASSERT_NE(s, nullptr);  // an empty string, never none
    EXPECT_EQ(Bytes(s), c.bytes);
    EXPECT_EQ(s[SysStringByteLen(s)], '\0');
    SysFreeString(s);
  }
}

// The library hands its diagnostic lines to DoLog, which keeps them to itself: a host's own
// output must not fill with them.
TEST(DoLogTest, WritesNothingToTheHostsOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  DoLog(nullptr);
  DoLog("");
  DoLog("Error: 57");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// nm's view of the shared library: the defined dynamic symbols, without the version node.
std::set<std::string> ExportedNames() {
  std::set<std::string> names;
  FILE* nm = ::popen("nm -D --defined-only " QUENLO_SHARED_LIBRARY, "r");
  if (nm == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    char type[8], name[900];
    unsigned long long address;
    if (std::sscanf(line, "%llx %7s %899s", &address, type, name) != 3) continue;
    std::string symbol = name;
    symbol = symbol.substr(0, symbol.find('@'));
    if (std::string(type) != "A") names.insert(symbol);
  }
  ::pclose(nm);
  return names;
}

TEST(SharedLibrary, ExportsTheCInterfaceAndNothingElse) {
  const std::set<std::string> expected = {"SysAllocStringByteLen",
                                          "SysStringByteLen",
                                          "SysFreeString",
                                          "HTTPDownload",
                                          "HTTPRemoteFileInfo",
                                          "HTTPRemoteFileInfoAuth",
                                          "HTTPDownloadAsync",
                                          "HTTPDownloadAsync1",
                                          "WEBResponse",
                                          "CancelJobs",
                                          "GetString",
                                          "DoLog",
                                          "LIBMAIN",
                                          "CreateTextWindow",
                                          "DestroyTextWindow",
                                          "QuenloDownloadAsync",
                                          "QuenloRemoteInfo",
                                          "QuenloReleaseIdle"};
  EXPECT_EQ(ExportedNames(), expected);  // no C++ symbol, no helper
}

TEST(SharedLibrary, LoadsByNameWithItsVersion) {
  void* library = ::dlopen(QUENLO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto libMain = reinterpret_cast<int32_t (*)(void*, int32_t, void*)>(::dlsym(library, "LIBMAIN"));
  ASSERT_NE(libMain, nullptr);
  EXPECT_EQ(libMain(nullptr, 4, nullptr), 0);
  EXPECT_EQ(libMain(nullptr, 2, nullptr), 1);
  EXPECT_NE(::dlvsym(library, "HTTPDownload", "QUENLO_1"), nullptr);
  ::dlclose(library);
  FILE* soname = ::popen("objdump -p " QUENLO_SHARED_LIBRARY " | grep SONAME", "r");
  char line[256] = {};
  ASSERT_NE(soname, nullptr);
  std::fgets(line, sizeof line, soname);
  ::pclose(soname);
  EXPECT_THAT(line, ::testing::HasSubstr("libQuenlo.so.1"));
}

// Detached job threads run the library's code and use its job table: a host's dlclose must not
// take the library away under them (nor its table, which is never destroyed).
TEST(SharedLibrary, StaysLoadedAfterTheHostClosesIt) {
  void* library = ::dlopen(QUENLO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  ::dlclose(library);
  void* stillLoaded = ::dlopen(QUENLO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  EXPECT_NE(stillLoaded, nullptr);
  if (stillLoaded != nullptr) ::dlclose(stillLoaded);
}

}  // namespace
