// The phased rollout's bucket and decision.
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
    EXPECT_EQ(RolloutBucket(c.machineId, "tool", c.serial), c.bucket) << c.machineId;
  }
}

// A bucket of 63 takes the release from 64% on; 0% reaches nobody, 100% everybody; --now takes
// it regardless.
TEST(DecideRollout, BucketBelowThePercentTakesIt) {
  struct Case {
    uint32_t percent, bucket;
    bool now, take;
  } cases[] = {
      {20, 63, false, false}, {63, 63, false, false}, {64, 63, false, true},
      {0, 0, false, false},   {100, 99, false, true}, {0, 63, true, true},
  };
  for (const auto& c : cases) {
    const RolloutDecision decision = DecideRollout(c.percent, c.bucket, c.now, "2.0.1");
    EXPECT_EQ(decision.take, c.take) << c.percent << "% bucket " << c.bucket;
    EXPECT_EQ(decision.detail.empty(), c.take);
  }
  EXPECT_EQ(DecideRollout(20, 63, false, "2.0.1").detail,
            "release 2.0.1 is rolling out to 20% of machines; not yet this one");
}

TEST(MachineId, GivenOneElseTheFilesFirstLineTrimmed) {
  ScratchDir dir;
  WriteFile(dir / "machine-id", "  0123456789abcdef0123456789abcdef \n");
  EXPECT_EQ(MachineId("", dir / "machine-id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(MachineId("given", dir / "machine-id"), "given");
  WriteFile(dir / "blank", " \n");
  EXPECT_EQ(MachineId("", dir / "blank"), std::nullopt);
  EXPECT_EQ(MachineId("", dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace zorvan::testing
