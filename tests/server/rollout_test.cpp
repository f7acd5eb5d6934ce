// The phased rollout's bucket and the machine id it is drawn from.
#include "server/release/manifest.h"
#include "server/rollout.h"

#include "server_fixture.h"

namespace zorvan::testing {
namespace {

// The buckets as sha256sum gives them: printf 'ID\ntool\nSERIAL' | sha256sum, the first eight
// hex digits as a number, modulo 100.
TEST(RolloutBucket, FirstFourBytesOfTheHashModulo100) {
  struct Case {
    const char* machineId;
    uint64_t serial;
    uint32_t bucket;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", 1798232680, 63},
      {"0123456789abcdef0123456789abcdef", 1798232681, 71},  // each release draws anew
      {"fedcba9876543210fedcba9876543210", 1798232680, 45},
      {"00000000000000000000000000000001", 1798232680, 89},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release::RolloutBucket(c.machineId, "tool", c.serial), static_cast<int>(c.bucket)) << c.machineId;
  }
}

TEST(MachineId, GivenOneElseTheFilesFirstLineTrimmed) {
  ScratchDir dir;
  WriteFile(dir / "machine-id", "  0123456789abcdef0123456789abcdef \n");
  EXPECT_EQ(MachineId("", dir / "machine-id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(MachineId("given", dir / "machine-id"), "given");
  WriteFile(dir / "blank", " \n");
  EXPECT_EQ(MachineId("", dir / "blank", std::nullopt), std::nullopt);
  EXPECT_EQ(MachineId("", dir / "missing", std::nullopt), std::nullopt);
}

// A container has no /etc/machine-id, or an empty one: its own random id is made once, privately,
// and every later check of this machine draws from the same one. Two such machines differ.
TEST(MachineId, WithoutTheSystemsIdARandomOneIsMadeOnceAndKept) {
  ScratchDir dir;
  WriteFile(dir / "blank", "");
  const std::string own = dir / "state/zorvan/machine-id";
  const std::optional<std::string> first = MachineId("", dir / "missing", own);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadFile(own), *first + "\n");
  EXPECT_EQ(ModeOf(own), 0600u);
  EXPECT_EQ(MachineId("", dir / "blank", own), first);
  EXPECT_EQ(MachineId("", dir / "missing", own), first);
  const std::optional<std::string> other = MachineId("", dir / "missing", dir / "other/machine-id");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  // The system's id, once there, is the one used.
  WriteFile(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(MachineId("", dir / "machine-id", own), "0123456789abcdef0123456789abcdef");
}

}  // namespace
}  // namespace zorvan::testing
