// The connection and file primitives against a scripted peer and real files.
#include "transfer/http10/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "support/web_server.h"
#include "transfer/common/file.h"

namespace quenlo {
namespace {

using testing::HttpPeer;
using testing::PeerScript;

// One TcpReceive of at most 4096 bytes, as the engine makes it.
struct Received {
  ErrorNumber error;
  std::string bytes;
};

// The caller must keep max within kReceiveBufferSize, since the span is laid over a block of that
// size and std::span does not check it.
Received Receive(TcpConnection& connection, size_t max = kBlockSize) {
  std::array<char, kReceiveBufferSize> block;
  // Starting from 0, a failed receive that leaves the count alone gives an empty string instead of
  // uninitialised bytes of the block.
  size_t count = 0;
  ErrorNumber error = TcpReceive(connection, std::span(block.data(), max), count);
  return {error, std::string(block.data(), count)};
}

// What a sequence of receives from a peer gives, after the peer has sent everything.
struct ReceiveCase {
  std::string name;
  PeerScript script;
  // The first receive waits until the peer has sent this many bytes, so the size of what it finds
  // does not depend on timing.
  size_t sentBeforeReading;
  // A 0 stands for the orderly end of the connection: kOk with no bytes.
  std::vector<size_t> sizes;  // of the successive receives
  ErrorNumber lastError;      // of one more receive after them
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReceiveCase; a failure then prints the name instead of the case's raw bytes.
void PrintTo(const ReceiveCase& c, std::ostream* out) { *out << c.name; }

class ReceiveCases : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveCases, ServesTheBufferInBlocks) {
  HttpPeer peer({GetParam().script});
  TcpConnection connection;
  // The 300 ms bound each wait of a stalled case. The pauses inside the scripts have to stay
  // shorter, or a receive would time out before the next arrival.
  ASSERT_EQ(TcpOpen(peer.address(), kHttpPort, 300, connection), kOk);
  ASSERT_TRUE(peer.WaitForSent(0, GetParam().sentBeforeReading));
  std::string all;
  for (size_t size : GetParam().sizes) {
    Received got = Receive(connection);
    EXPECT_EQ(got.error, kOk);
    EXPECT_EQ(got.bytes.size(), size);
    all += got.bytes;
  }
  // After the listed sizes nothing is left to read, so this receive shows how the connection
  // ended: time-out, failure or orderly close.
  EXPECT_EQ(Receive(connection).error, GetParam().lastError);
  if (GetParam().lastError == kOk) {
    EXPECT_EQ(Receive(connection).bytes, "");  // and stays so
  }
  std::string expected;
  // Only the send steps carry bytes; pauses, stalls, closes and resets add nothing to what must
  // arrive.
  for (const auto& step : GetParam().script.steps())
    if (step.kind == PeerScript::Step::kSend) expected += step.bytes;
  EXPECT_EQ(all, expected);
  TcpClose(connection);
}

// A pattern in which neighbouring bytes differ: 1, 8, 15 and so on, wrapping at 256, so index 36
// gives 253 and index 37 gives 260 - 256 = 4. As 7 is odd, 256 bytes in a row are all different,
// and a small shift shows in the comparison.
std::string Bytes(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  return bytes;
}

// The sizes of a case add up to everything its script sends: 4096 + 4096 + 1808 = 10,000 and 4096
// + 904 = 5000. Cases that end with a close list a final 0 for the receive that meets it; stalls
// and resets end in lastError instead. The names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Net, ReceiveCases,
    ::testing::Values(
        // 10,000 bytes in one arrival, then nothing: two full blocks at once, then the rest after
        // the wait (here 300 ms), then a time-out.
        ReceiveCase{"OneArrivalThenStall",
                    PeerScript().Send(Bytes(10000)).Stall(),
                    10000,
                    {4096, 4096, 1808},
                    kTimedOut},
        ReceiveCase{"OneArrivalThenClose",
                    PeerScript().Send(Bytes(10000)).Close(),
                    10000,
                    {4096, 4096, 1808, 0},
                    kOk},
        ReceiveCase{"SmallArrivalsAreNotCollected",
                    PeerScript().Send("abc").Pause(100).Send("defg").Close(),
                    3,
                    {3, 4, 0},
                    kOk},
        ReceiveCase{"NothingAtAll", PeerScript().Stall(), 0, {}, kTimedOut},
        ReceiveCase{"CloseAtOnce", PeerScript().Close(), 0, {0}, kOk},
        ReceiveCase{
            "ResetAfterData", PeerScript().Send("abc").Pause(50).Reset(), 3, {3}, kNetworkFailure},
        // The bytes left in the buffer come out before the failure that the next read meets.
        ReceiveCase{"ResetAfterALargeArrival",
                    PeerScript().Send(Bytes(5000)).Pause(50).Reset(),
                    5000,
                    {4096, 904},
                    kNetworkFailure}),
    [](const auto& info) { return info.param.name; });

// How 70,000 bytes are split into arrivals is up to the network stack, so only the upper bound of
// each receive and the total are checked.
TEST(Net, ReceiveOfAWholeBufferTakesOneArrivalOnly) {
  HttpPeer peer({PeerScript().Send(Bytes(70000)).Close()});
  TcpConnection connection;
  ASSERT_EQ(TcpOpen(peer.address(), kHttpPort, 5000, connection), kOk);
  ASSERT_TRUE(peer.WaitForSent(0, 70000));
  size_t total = 0;
  // An error also gives empty bytes and ends the loop; the total below then falls short of 70,000.
  for (Received got = Receive(connection, kReceiveBufferSize); !got.bytes.empty();
       got = Receive(connection, kReceiveBufferSize)) {
    EXPECT_LE(got.bytes.size(), kReceiveBufferSize);
    total += got.bytes.size();
  }
  EXPECT_EQ(total, 70000u);
}

TEST(Net, SendSendsExactlyTheBytes) {
  // The nine bytes are the five of "GET /", the four of "ab\0c" and none from the empty send.
  HttpPeer peer({PeerScript().AwaitBytes(9).Close()});
  TcpConnection connection;
  ASSERT_EQ(TcpOpen(peer.address(), kHttpPort, kTimeoutMs, connection), kOk);
  EXPECT_EQ(TcpSend(connection, "GET /\0x\r\n"), kOk);  // string literal up to its zero byte
  // The explicit length keeps the zero byte, so this send must go by length and not stop at a
  // terminator.
  EXPECT_EQ(TcpSend(connection, std::string("ab\0c", 4)), kOk);
  EXPECT_EQ(TcpSend(connection, ""), kOk);
  TcpClose(connection);
  EXPECT_EQ(peer.Received(0), std::string("GET /ab\0c", 9));
}

TEST(Net, EmptyHostIsTheLocalComputer) {
  EXPECT_EQ(HostAddress(""), htonl(INADDR_LOOPBACK));
  HttpPeer peer("127.0.0.1", {PeerScript().Send("hi").Close()});
  TcpConnection connection;
  ASSERT_EQ(TcpOpen("", kHttpPort, kTimeoutMs, connection), kOk);
  EXPECT_EQ(Receive(connection).bytes, "hi");
}

// HostAddress reports failure as 0. The .invalid domain is reserved and never resolves, and 257
// characters are more than a DNS name may have.
TEST(Net, NamesThatDoNotResolveOrConnect) {
  EXPECT_EQ(HostAddress("no-such-host.invalid"), 0u);
  EXPECT_EQ(HostAddress(std::string(257, 'a')), 0u);
  // The 14 bytes are nine of address, the zero byte and four more. Cut at the zero byte, the name
  // would be a valid address, so 0 shows that the whole string is judged.
  EXPECT_EQ(HostAddress(std::string("127.0.0.1\0evil", 14)), 0u);
  EXPECT_NE(HostAddress("127.1.2.3"), 0u);
  TcpConnection connection;
  EXPECT_EQ(TcpOpen("no-such-host.invalid", kHttpPort, kTimeoutMs, connection), kNetworkFailure);
  EXPECT_EQ(TcpOpen(testing::RandomLoopbackAddress(), kHttpPort, kTimeoutMs, connection),
            kNetworkFailure);  // nothing listens there
  // A failed open leaves the connection closed, and sending or receiving on it then reports
  // kNetworkFailure.
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_EQ(TcpSend(connection, "x"), kNetworkFailure);
  EXPECT_EQ(Receive(connection).error, kNetworkFailure);
  TcpClose(connection);  // safe on a closed connection
}

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder.
class Files : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
};

TEST_F(Files, ExistsOnlyForRegularFiles) {
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists(dir_.path()));
  EXPECT_FALSE(FileExists(Path("absent")));
  // The unnamed stream is destroyed at the end of the statement, which writes and closes the file
  // before the next check.
  std::ofstream(Path("a*b")) << "x";
  EXPECT_TRUE(FileExists(Path("a*b")));  // taken literally
  EXPECT_FALSE(FileExists(""));
}

TEST_F(Files, RemoveRefusesReadOnlyAndTakesPatternsLiterally) {
  EXPECT_EQ(FileRemove(Path("absent")), kFileNotFound);
  std::ofstream(Path("a?")) << "x";
  std::ofstream(Path("ab")) << "x";
  // As a pattern, "a?" would match "ab" too; that file must survive.
  EXPECT_EQ(FileRemove(Path("a?")), kOk);
  EXPECT_TRUE(FileExists(Path("ab")));
  std::ofstream(Path("ro")) << "x";
  ::chmod(Path("ro").c_str(), 0444);
  // On Linux, deleting depends on the folder's permissions and not on the file's mode, so this
  // refusal comes from FileRemove's own check. Clearing the attributes lifts it.
  EXPECT_EQ(FileRemove(Path("ro")), kPermissionDenied);
  EXPECT_EQ(FileClearAttributes(Path("ro")), kOk);
  EXPECT_EQ(FileRemove(Path("ro")), kOk);
  EXPECT_EQ(FileClearAttributes(Path("absent")), kFileNotFound);
}

TEST_F(Files, OpenRefusesBadNames) {
  OutputFile file;
  // Empty, two wildcards, a component beyond Linux's 255 bytes, and an embedded zero byte. The
  // last is put together from std::string parts because a plain literal would be cut at the zero.
  for (std::string name : {std::string(), Path("a*"), Path("b?"), Path(std::string(300, 'n')),
                           Path("zero") + std::string(1, '\0') + "x"}) {
    EXPECT_EQ(FileOpenOutput(name, file), kBadFileName) << name;
    EXPECT_FALSE(file.IsOpen());
  }
  EXPECT_EQ(FileClearAttributes(Path("a*")), kBadFileName);
  EXPECT_EQ(FileOpenOutput(Path("missing/folder/file"), file), kPathNotFound);
}

TEST_F(Files, OpenKeepsOldBytesBeyondTheWrittenOnesAndIsExclusive) {
  std::ofstream(Path("old")) << "0123456789";
  OutputFile file;
  ASSERT_EQ(FileOpenOutput(Path("old"), file), kOk);
  OutputFile second;
  // The first handle is still open here, and that is what makes the second open fail.
  EXPECT_EQ(FileOpenOutput(Path("old"), second), kPermissionDenied);  // a lock held elsewhere
  EXPECT_EQ(FileWrite(file, "abc"), kOk);
  EXPECT_EQ(FileWrite(file, std::string("\0", 1)), kOk);
  FileClose(file);
  EXPECT_FALSE(file.IsOpen());
  std::ifstream in(Path("old"), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The four written bytes replace "0123" and the old "456789" stays, ten bytes in all. The
  // literal is split because "\045" in one piece would be read as a single octal escape.
  EXPECT_EQ(content, std::string("abc\0"
                                 "456789",
                                 10));
}

// Only a regular file takes a download: a device is refused when opened (a full disk, 61, is a
// case of the fault matrix, on a small tmpfs).
TEST_F(Files, ADeviceIsNoOutput) {
  OutputFile file;
  // Linux lets /dev/full be opened and fails only its writes, so an error at this point comes from
  // the check of the file type. The mapping of ENOSPC is therefore tested directly below.
  EXPECT_EQ(FileOpenOutput("/dev/full", file), kPermissionDenied);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ErrorNumberFromErrno(ENOSPC), kDiskFull);
}

}  // namespace
}  // namespace quenlo
