#include "server/delta/chunker.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace zorvan::delta {

// SplitMix64 from the seed 0x5a6f7276616e4344 ("ZorvanCD"), the first 256 outputs: random-looking
// 64-bit values anyone can regenerate, fixed here because they are part of the index format.
const std::array<uint64_t, 256> kGear = {
    0x559c5c891ab98268, 0x83b150496364da53, 0xb34f739bcf7e44a9, 0xd29ed1fec60c59d2,
    0xd6e815ff3f85f1e1, 0x3af8c7c478b28523, 0xa588adff4ce434f2, 0xd47cda04e0a91622,
    0x94ae977b12b8fc7f, 0x75462ce66a2ed654, 0xe80bba78e86546e7, 0xbef1ecf7a17faeca,
    0xd7709d629840a178, 0x8ea0fd82f5f48945, 0x993bd20ae8f6caf7, 0x00f1b1b07439b7da,
    0xbd26f04aad080dcd, 0x75f250cafff957f1, 0x76279400bb999701, 0x359e9ef4136d7b79,
    0x9b5c003c51b792a2, 0x0e8c2984195c63ed, 0xd0a57edcf9b1c27f, 0xcfdcadf52968010e,
    0x3e173cf8c0f753be, 0xf4e227465a1da230, 0x2de847d86f63abea, 0x878a8621fe80f3f1,
    0xf14c74524dd0d65e, 0x26a6cde3102632ed, 0xe8813d36b85829c7, 0xef8f1db621c0a3ab,
    0x22c6d0be146fc8b2, 0xe57d565b52af8f29, 0x03d878c30714737a, 0x63006d81c6d6e468,
    0x2e469c6bed191bbf, 0xfeb7c29f414955ba, 0x7cfb8fc2e4d43f48, 0x40019424ecad84e9,
    0x87fff99caa4519f2, 0x9c7ac591363949c4, 0x2daf2f88e7b0ec56, 0x36378e3dce72a774,
    0xaec7bfa281ea4c86, 0x08eab0ae2791ec2a, 0x54c11e33db8e1533, 0xd6779a63d57ef5e1,
    0x9014fbbf585975c2, 0x27e51f0e56d70d8d, 0x6abc46232839e7d4, 0x892b429f83e8dcfc,
    0x804a1cc6f67cd535, 0xb86df619ba38782c, 0x05cd6e705e854d8d, 0xf85200ad943c98c7,
    0x2b957b912395cad5, 0x0b716b896430f3c5, 0x33f6249132ae351b, 0xcc8bf3db7585ee8c,
    0x2472f699167a22c4, 0x84f1ce8c088b5e84, 0xd9281e3e2b37be74, 0x9145f0e1b553267e,
    0xb38f1e0ae248d805, 0x23be1f911eeb5e0a, 0xaff8d45eed002ec1, 0x17c4ec91e0ff61a9,
    0x032234cd3458fc59, 0xe650de5ecefec452, 0x858b37a96379b859, 0xb26612c806c4ebf3,
    0xbe1f2f832326b42b, 0x9b0a8ef7f49366f5, 0x6184317309cd59ca, 0x91ea22912f22f33f,
    0x7390b4bda819148d, 0xc465057ad11798f6, 0xf616c7dbe142ccaa, 0x36c670f697a837a7,
    0xc5c9dc6c9db3bb26, 0x4aa9c888bde3ca61, 0x3736c26dbd594ee8, 0x62c4038612740d32,
    0x0f06fe9e0e0c5ba8, 0x80d4b535c84118dd, 0x8fc6a57d734c3989, 0xca4bf278edfcf5d6,
    0x6cd0b8eddf9385c9, 0x50087bd2aad1a7a0, 0x5fac418125ee3eb1, 0x4ff2c4c436f2994a,
    0xf1a47f28381f8636, 0x41b64a47fcf3869c, 0xfe84a2a7421b9f19, 0xa6aa39cf57d98290,
    0x48b10e8e955c845c, 0xdfd393057e9bebfa, 0xec9c9b2cc06ab82c, 0xc17e6e9f19b72161,
    0x64f303de8ca9ae59, 0x61bed233b17d63a7, 0xbac55068ab929c04, 0x5fa1cafee5ecb5f5,
    0xf454341a6d983c00, 0x6ab2d800efe128ec, 0x74b00f173f95ff43, 0x4136f0f893c42451,
    0x9d59731aa5968626, 0x0d17131462c23f20, 0xc39123f655b47a2c, 0xc034824840e17f22,
    0x8be289eae7b98c30, 0x48cd664aebc66e0a, 0x272366c870dbebce, 0x9556807ffbec53b9,
    0xba221c0f0babb3c8, 0x06427338f05e00b7, 0xa016c35fee933054, 0xee8c1f70071aae5d,
    0x5a80b7b8e60b4fa8, 0x55ac0d51ad6eaec9, 0xfc841250a2cf23f6, 0x3cea3e601472e6ac,
    0xe0dbadcaced46b68, 0xd510fa9edbbdef82, 0x1b51fc2f5c409f34, 0xad698b488ba4058b,
    0xff49bc67a6838ca5, 0xc7675c4e783dc176, 0x6c6bf8dff5fedc5e, 0x986ae544d915625d,
    0x0bb1b42cef6665ed, 0x338ca7d811a4db22, 0x34509b1369cd1a49, 0x24b45bbdc2f94c27,
    0xdd75c4e711e2648c, 0xfb1c0d6fa56e5d32, 0x94c66359ae9be356, 0xd65813227a75cceb,
    0x66970b1f5a30074d, 0x622b5b9c57eb0382, 0xd001b1b8cfdb6543, 0x0d5e2a4f9672bbac,
    0x48e5448c85f76f74, 0xdd9ce18590c2fd77, 0xa27a0242e9f4ea0b, 0xe81352ee2cc374b3,
    0xdb10791bf25029e0, 0xaf4db03a8876f522, 0x6df9188961afd554, 0x68c7492fa4eebbdc,
    0x93994c53da2b20d8, 0x36dd108966a72d16, 0x41be75ce32635360, 0x32f89d979a21c3d9,
    0x24d608a758585f9f, 0x8c634a0a6c381234, 0x1e1f9604661be6c9, 0xb583ca4817dacbc2,
    0xf1804be1b07bc2ea, 0x6376324e8aa25c81, 0x16ff10a5e5e0b730, 0x00ffb67991caa5ff,
    0x4ff144c74a813468, 0xcf1e1f1456459d01, 0x1f4a69bc9bd0d6a2, 0x36dee47b6985c8af,
    0x1ca5f95831e57a39, 0x24f1385aacbc94a6, 0xa4d234bb3d981653, 0x33e7fc9e9d09312c,
    0xe8b9e51f0e27b55a, 0xd2a204969dbd6bad, 0xc00095f33c15a3a2, 0x6f52098f11ed7b5d,
    0x3e64cb30d8c37c8d, 0x3114151ab6e53645, 0x16f97d32cf3e95ee, 0x6b34e8eef4852942,
    0xb998a247d49351ec, 0xbc5f2b2f8c6a6132, 0xe8ab1c9e7f822d96, 0x52ad3b3fb4375b86,
    0x20bed1ac2c0420f2, 0xb938fa81c824ebb9, 0xea1e62ea2dd6e907, 0xa9f9f0595fa6feeb,
    0xc8d1044de4feeb2c, 0x39b6cf110f2f7fef, 0x4644dab1c354bb8d, 0x115a5ef1f19f541c,
    0x3185f5128418aa67, 0x4ec1aefc1b82e1e3, 0xd267a586ba254dd0, 0x87b8d32bf3eba36a,
    0xd65dca3bce484153, 0xc5bd7ad126745005, 0x3711078979390164, 0x621cfb4dc5f29a00,
    0x0c782446c20181ff, 0xb14a0bf4bc3661b3, 0x0e116f09da785ac6, 0x4ddc7acea2627254,
    0xafd177561dea1f01, 0x3ce2d05be5b5d61c, 0x626e6e0b96617fad, 0x9575bf4cd7ca7018,
    0xc45c8a71c7467e61, 0xbbd48eac09eac4ed, 0x207ef82e0673ac29, 0x00a0bf9a13652f50,
    0x3cf0eb3cddaa6582, 0xb2e3c0dc2ca95f43, 0x9ed8bd7f5f249bad, 0xed56875c2fb2be10,
    0x9e9ab4ddd1080b0c, 0x273afeb9c26893ac, 0x2c23b8b4fc479647, 0xbde3533720ffd08f,
    0xae05ba282bed14e2, 0x9a8056f4b64b3848, 0x498f4be74da8d8fb, 0x2e8b0b1ae4e497fd,
    0x03b740563d6ffa16, 0xcd36c30a4f4c48fc, 0xac3862cbfda970d5, 0x56fc3e996900368d,
    0x4880e361c4bd6887, 0x293fda309a1bede6, 0x35566a1912bd697f, 0x47bcbc8a1a3f3aba,
    0x6404ee22a3b5bdfd, 0xe7df4382b0f04180, 0x766db6b40549645d, 0xbefe99ddac8100f6,
    0x4c04d7a67ba296cf, 0xc7f0ba1f5bbc1c86, 0x413bd2332d36ee6f, 0x7a38101b03d1e348,
    0x4414d797533b5480, 0x1b7c9e8953b98905, 0x4d2c2a9e51adb49a, 0xf8f39f06239a5b4e,
    0xde0561165212d626, 0x0bea156a8dd8e5b6, 0xffd17209f99b0c9f, 0x8b61804ea8b7aeb9,
    0xf41abb1b353d8f47, 0x8d8fe3adeedd1cda, 0x7b4bdbb8060e0578, 0xf711d41fbe6f301f,
    0xaf7cb1db160a253c, 0xf21fbf34585efe92, 0x603a069ca38af298, 0xde140e9c141b9888};

size_t NextCut(std::span<const unsigned char> data) {
  const size_t available = data.size();
  // Too short to be cut, so the rest is one chunk; empty data gives 0.
  if (available <= kMinChunk) return available;
  const size_t end = std::min<size_t>(available, kMaxChunk);
  // Where the stricter mask gives way to the looser one. With 100000 bytes left, end is 100000 and
  // normal 65536; with 20000 both are 20000 and the second loop does not run.
  const size_t normal = std::min<size_t>(end, kAverageChunk);
  // The first kMinChunk bytes never end a chunk, so they are not hashed at all.
  uint64_t fingerprint = 0;
  size_t i = kMinChunk;
  for (; i < normal; ++i) {
    // Each shift moves older bytes one bit higher until, after 64 steps, they drop out, so the
    // value depends on the last 64 bytes at most. Unsigned overflow in the sum simply wraps
    // around.
    fingerprint = (fingerprint << 1) + kGear[data[i]];
    // The byte at i closes the chunk, hence i + 1: the shortest chunk cut here is 16385 bytes. On
    // random data a given byte cuts with a chance of about 1 in 262144.
    if ((fingerprint & kMaskBeforeAverage) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    fingerprint = (fingerprint << 1) + kGear[data[i]];
    if ((fingerprint & kMaskAfterAverage) == 0) return i + 1;
  }
  return end;
}

ChunkHash HashChunk(std::span<const unsigned char> bytes) {
  ChunkHash hash;
  crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
  return hash;
}

namespace {

// Finds the cuts of every chunk that lies wholly in `window` (all of it when atEnd), appending the
// chunks unnamed; the number of bytes consumed.
size_t CutWindow(std::span<const unsigned char> window, uint64_t windowOffset, bool atEnd,
                 std::vector<Chunk>& chunks) {
  size_t done = 0;
  // Short of the end, a chunk is cut only with kMaxChunk bytes in view. With fewer, NextCut could
  // take the window's edge for the file's end, and the cuts would depend on the block size.
  while (done < window.size() && (atEnd || window.size() - done >= kMaxChunk)) {
    const size_t length = NextCut(window.subspan(done));
    chunks.push_back({windowOffset + done, static_cast<uint32_t>(length), {}});
    done += length;
  }
  return done;
}

void NameChunks(std::span<const unsigned char> window, uint64_t windowOffset,
                std::span<Chunk> chunks) {
  for (Chunk& chunk : chunks)
    chunk.hash = HashChunk(window.subspan(chunk.offset - windowOffset, chunk.length));
}

// BLAKE2b is three times the cost of the gear hash: the chunks of one block are named on a few
// threads while the caller reads and cuts the next block. The block owns its bytes until Finish.
class BlockNaming {
 public:
  BlockNaming(std::vector<unsigned char> bytes, uint64_t offset, std::vector<Chunk> chunks)
      : bytes_(std::move(bytes)), offset_(offset), chunks_(std::move(chunks)) {
    // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1, which
    // also keeps the division below valid.
    static const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    const std::span<Chunk> all(chunks_);
    // Rounded up so that no chunk is left over: 10 chunks on 4 threads go out as 3, 3, 3 and 1. No
    // chunks give 0, and the loop does not run.
    const size_t each = (all.size() + threads - 1) / threads;
    for (size_t first = 0; first < all.size(); first += each) {
      const std::span<Chunk> share = all.subspan(first, std::min(each, all.size() - first));
      try {
        // The thread keeps this, so the object must stay where it was built; the optional in
        // ChunkFile constructs it in place. The shares do not overlap, so writing the hashes needs
        // no lock.
        workers_.emplace_back([this, share] { NameChunks(bytes_, offset_, share); });
      } catch (const std::system_error&) {
        NameChunks(bytes_, offset_, share);  // no thread to be had: here, then
      }
    }
  }

  // The named chunks and the block's buffer back, for the next block to reuse.
  std::vector<Chunk> Finish(std::vector<unsigned char>& buffer) {
    // Has to come first: the workers read bytes_ and write chunks_, which are moved away next.
    workers_.clear();  // joins
    buffer = std::move(bytes_);
    return std::move(chunks_);
  }

 private:
  std::vector<unsigned char> bytes_;
  uint64_t offset_;
  std::vector<Chunk> chunks_;
  std::vector<std::jthread> workers_;  // last: joined before the bytes and chunks go
};

}  // namespace

std::vector<Chunk> ChunkBytes(std::span<const unsigned char> bytes) {
  std::vector<Chunk> chunks;
  CutWindow(bytes, 0, true, chunks);
  NameChunks(bytes, 0, chunks);
  return chunks;
}

Result<std::vector<Chunk>> ChunkFile(int fd, size_t readBlock) {
  readBlock = std::max<size_t>(readBlock, 1);
  // What is read but not yet cut moves to the front of the next buffer: less than kMaxChunk bytes
  // between blocks. Two buffers: one being cut, one whose chunks are being named.
  std::vector<unsigned char> buffer(kMaxChunk + readBlock);
  std::vector<unsigned char> spare(kMaxChunk + readBlock);
  std::vector<Chunk> chunks;
  std::optional<BlockNaming> naming;  // the previous block's
  auto collect = [&] {
    if (!naming) return;
    const std::vector<Chunk> named = naming->Finish(spare);
    chunks.insert(chunks.end(), named.begin(), named.end());
    naming.reset();
  };
  uint64_t bufferOffset = 0;  // the file offset of buffer[0]
  size_t held = 0;
  for (;;) {
    const ssize_t got =
        ::pread(fd, buffer.data() + held, readBlock, static_cast<off_t>(bufferOffset + held));
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      collect();
      return DeltaFailure{FailureKind::kLocalRead,
                          std::string("cannot read the installed file: ") + std::strerror(error)};
    }
    held += static_cast<size_t>(got);
    const bool atEnd = got == 0;
    std::vector<Chunk> cut;
    const size_t used = CutWindow(std::span(buffer).first(held), bufferOffset, atEnd, cut);
    collect();
    std::memcpy(spare.data(), buffer.data() + used, held - used);
    naming.emplace(std::exchange(buffer, std::move(spare)), bufferOffset, std::move(cut));
    held -= used;
    bufferOffset += used;
    if (atEnd) {
      collect();
      return chunks;
    }
  }
}

}  // namespace zorvan::delta
