#include "transfer/http10/transfer.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "transfer/common/file.h"
#include "transfer/http10/http_format.h"
#include "transfer/http10/net.h"

namespace quenlo {
namespace {

// The connection and the file of one transfer. Each owns its descriptor, so whatever is still
// open goes on every way out.
struct OpenParts {
  TcpConnection connection;
  OutputFile file;
};

// Removes an old local file so that the new one starts empty; 70 when it is still there.
ErrorNumber RemoveOldFile(const std::string& name) {
  if (!FileExists(name)) return kOk;
  if (ErrorNumber e = FileRemove(name)) return e;
  return FileExists(name) ? kPermissionDenied : kOk;
}

// One block of a receive, as the reply loop handles it in turn.
struct Block {
  ReplyReader::Step step;
  size_t length;           // 0: the end of the stream
  int32_t expectedLength;  // the reader's, once it had read this block
};

// The blocks of one socket read at most: the buffer handed out in 4096-byte views.
constexpr size_t kMaxBlocks = (kReceiveBufferSize + kBlockSize - 1) / kBlockSize;

// Splits what one socket read brought into blocks and feeds them to the reader, up to and
// including a challenge or the end of the stream; the first receive may read the socket, the
// others only take what is buffered.
ErrorNumber ReadRound(TcpConnection& connection, ReplyReader& reader,
                      std::array<Block, kMaxBlocks>& blocks, size_t& count) {
  count = 0;
  do {
    std::string_view bytes;
    if (ErrorNumber e = TcpReceiveView(connection, kBlockSize, bytes)) return e;
    Block& block = blocks[count++];
    block.step = reader.Feed(bytes);
    block.length = bytes.size();
    block.expectedLength = reader.ExpectedLength();
    if (block.step.sendAuthorization || block.length == 0) break;
  } while (count < blocks.size() && TcpBufferedBytes(connection) > 0);
  return kOk;
}

// Writes the body portions of a round in as few writes as they allow (runs that follow on in the
// receive buffer go out together); written: the bytes the file took before any failure.
ErrorNumber WriteRound(OutputFile& file, std::span<const Block> blocks, size_t& written) {
  written = 0;
  std::string_view run;
  auto flush = [&] {
    size_t taken = 0;
    ErrorNumber e = FileWrite(file, run, taken);
    written += taken;
    run = {};
    return e;
  };
  for (const Block& block : blocks) {
    const std::string_view portion = block.step.portion;
    if (block.step.sendAuthorization || portion.empty()) continue;
    if (!run.empty() && run.data() + run.size() == portion.data()) {
      run = std::string_view(run.data(), run.size() + portion.size());
      continue;
    }
    if (!run.empty()) {
      if (ErrorNumber e = flush()) return e;
    }
    run = portion;
  }
  return run.empty() ? kOk : flush();
}

// A refusal of the new exports' rules, which ends the loop with a text.
struct Refusal {
  int32_t number = 0;
  std::string text;
};

// With readReplyFields: the reply's header is read when its block is in, before any of the
// round is written. False with the refusal when the reply is not one to write.
bool ReadReplyHeader(const TransferRequest& request, TransferHooks& hooks,
                     std::span<const Block> round, TransferProgress& progress, Refusal& refusal) {
  for (const Block& block : round) {
    if (block.step.sendAuthorization || block.step.header.empty()) continue;
    ReplyFields fields = FieldsOfHeader(block.step.header, std::time(nullptr));
    request.options.onLine(FirstLine(block.step.header));
    progress.contentLength = fields.contentLength;
    hooks.ReplyArrived(fields);
    if (fields.status < 200 || fields.status > 299) {
      refusal = {kHttpStatus, StatusFailureText(fields.status)};
    } else if (IsContentCoded(fields.contentEncoding)) {
      refusal = {kTransferFailed, UnexpectedEncodingText(fields.contentEncoding)};
    }
    return refusal.number == 0;
  }
  return true;
}

// Steps 4 and 5: the request and the reply loop. kOk when reading ended.
//
// The loop takes a socket read at a time: its blocks' portions go to the file first, in large
// writes, and then each block is handled and reported in turn, exactly as with a receive and a
// write per block. The file is thus never behind a report. Where that order would differ, it is
// put right: a write that fails ends the loop at the block it failed in, with the blocks before
// it reported; a stop asked for by Portion() cuts the file back to the bytes reported.
ErrorNumber Exchange(const TransferRequest& request, TransferHooks& hooks, OpenParts& open,
                     TransferProgress& progress, Refusal& refusal) {
  LowSpeedWatch lowSpeed(request.lowSpeed);
  lowSpeed.Start(LowSpeedWatch::Clock::now(), 0);
  int64_t bytesIn = 0;  // header bytes too: the low-speed bound counts whatever arrives
  if (request.options.onLine) request.options.onLine(FirstLine(RequestLine(request.path)));
  if (ErrorNumber e = SendRequest(open.connection, request.host, request.path)) return e;
  ReplyReader reader;
  std::array<Block, kMaxBlocks> blocks;
  uint64_t reported = 0;  // body bytes reported, all of them in the file
  for (;;) {
    size_t count = 0;
    if (ErrorNumber e = ReadRound(open.connection, reader, blocks, count)) return e;
    const std::span<const Block> round(blocks.data(), count);
    for (const Block& block : round) bytesIn += static_cast<int64_t>(block.length);
    if (lowSpeed.Expired(LowSpeedWatch::Clock::now(), bytesIn)) return kTimedOut;
    if (request.readReplyFields && !ReadReplyHeader(request, hooks, round, progress, refusal))
      return kOk;
    size_t written = 0;
    ErrorNumber writeError = kOk;
    if (!request.memoryMode) writeError = WriteRound(open.file, round, written);
    size_t handled = 0;  // of this round's written bytes, those of blocks already handled
    for (const Block& block : round) {
      const std::string_view portion = block.step.portion;
      progress.expectedLength = block.expectedLength;
      if (block.step.sendAuthorization) {
        if (ErrorNumber e = AnswerChallenge(open.connection, request.host, request.path,
                                            AuthorizationLine(request.user, request.password),
                                            block.step.serverCloses))
          return e;
        continue;  // the challenge block is dropped: nothing of it is written, counted or reported
      }
      if (request.memoryMode) {
        if (ErrorNumber e = AppendToBody(progress.body, portion)) return e;
      } else if (!portion.empty() && handled + portion.size() > written) {
        return writeError;  // this block's write is the one that failed
      }
      if (request.options.maxBytes > 0 &&
          progress.totalReceived + static_cast<int64_t>(portion.size()) >
              request.options.maxBytes) {
        refusal = {kTransferFailed, MaxBytesText(request.options.maxBytes)};
        progress.pastMaxBytes = true;
        return kOk;
      }
      handled += portion.size();
      reported += portion.size();
      progress.totalReceived += static_cast<int64_t>(portion.size());
      // The count is a 32-bit one, as the reports carry it.
      progress.received = static_cast<int32_t>(static_cast<uint32_t>(progress.received) +
                                               static_cast<uint32_t>(portion.size()));
      bool goOn = hooks.Portion(progress, portion.size());
      if (!goOn) {
        // The file keeps only what was reported, as when each block is written in its turn.
        return request.memoryMode || handled == written ? kOk : FileTruncate(open.file, reported);
      }
      // Only the end of the stream ends the reply: a header block that arrived without any body
      // bytes after it (as servers that write the header first send it) is not the end.
      if (block.length == 0) return kOk;
    }
  }
}

ErrorNumber Connect(const TransferRequest& request, TcpConnection& connection) {
  try {
    return TcpOpen(request.host, kHttpPort, kTimeoutMs, connection);
  } catch (const std::bad_alloc&) {  // the copy of the name for the resolver
    return kOutOfMemory;
  }
}

}  // namespace

ErrorNumber SendRequest(TcpConnection& connection, std::string_view host, std::string_view path,
                        std::string_view authorizationLine) {
  if (ErrorNumber e = TcpSend(connection, RequestLine(path))) return e;
  if (ErrorNumber e = TcpSend(connection, UserAgentLine())) return e;
  return TcpSend(connection, HostLine(host, authorizationLine));
}

ErrorNumber AnswerChallenge(TcpConnection& connection, const std::string& host,
                            std::string_view path, std::string_view authorizationLine,
                            bool serverCloses) {
  if (!serverCloses) {
    // A socket failure here is the server having closed; a time-out is a server that stays.
    ErrorNumber e = TcpSend(connection, authorizationLine);
    if (e != kNetworkFailure) return e;
  }
  TcpClose(connection);
  if (ErrorNumber e = TcpOpen(host, kHttpPort, kTimeoutMs, connection, connection.ReceiveWindow()))
    return e;
  return SendRequest(connection, host, path, authorizationLine);
}

UrlCheck PrepareHttpRequest(std::string_view url, TransferRequest& request) {
  if (HasControlByte(url)) return UrlCheck::kRefused;
  UrlParts parts = SplitUrl(url);
  request.host = std::move(parts.host);
  request.path = std::move(parts.path);
  return HostResolves(request.host) ? UrlCheck::kReady : UrlCheck::kHostUnknown;
}

void RunTransfer(const TransferRequest& request, TransferHooks& hooks) {
  OpenParts open;
  if (Connect(request, open.connection) != kOk) {
    hooks.ConnectFailed(kConnectFailed, {});
    return;
  }
  if (!request.memoryMode) {
    if (ErrorNumber e = RemoveOldFile(request.localFile)) {
      hooks.DeleteFailed(e);
      return;
    }
    if (ErrorNumber e = FileOpenOutput(request.localFile, open.file)) {
      TcpClose(open.connection);
      hooks.OpenFailed(e);
      return;
    }
  }
  TransferProgress progress;
  progress.fileOpened = !request.memoryMode;
  Refusal refusal;
  ErrorNumber e;
  try {
    e = Exchange(request, hooks, open, progress, refusal);
  } catch (const std::bad_alloc&) {
    e = kOutOfMemory;
  }
  if (e == kOk && refusal.number != 0) {
    // Closed first, so that the hooks may remove what the refused reply left at the file.
    TcpClose(open.connection);
    FileClose(open.file);
    hooks.Failed(refusal.number, refusal.text, progress);
    return;
  }
  if (e != kOk) {
    hooks.Failed(e, {}, progress);
    return;
  }
  TcpClose(open.connection);
  FileClose(open.file);
  hooks.Finished(progress);
}

}  // namespace quenlo
