#include "libs/common/records/status_message.h"

#include "libs/common/records/zero_run.h"

namespace common {
namespace {

bool IsCodedKind(DWORD kind) { return kind == TAVO_MAILID_CREATE || kind == TAVO_MAILID_ERROR; }

std::span<BYTE> BlockBytes(TvStatusJobBlockMessage* msg) {
  return std::span<BYTE>(reinterpret_cast<BYTE*>(&msg->Block), kJobBlockSize);
}

}  // namespace

std::size_t EncodeJobBlockMessage(TvStatusJobBlockMessage* msg) {
  if (!IsCodedKind(msg->Kind)) return kJobBlockMessageSize;
  std::size_t coded = 0;
  if (!CompressCommData(BlockBytes(msg), kJobBlockCodedFrom, kRangeEnd, &coded)) return kJobBlockMessageSize;
  return 4 + coded;
}

bool DecodeJobBlockMessage(TvStatusJobBlockMessage* msg, std::size_t length) {
  if (length < 4 || length > sizeof(TvStatusJobBlockMessage)) return false;
  if (!IsCodedKind(msg->Kind)) return true;
  std::size_t n = 0;
  if (ExpandCommData(BlockBytes(msg), length - 4, kJobBlockCodedFrom, kRangeEnd, &n)) return true;
  // A block that did not code is sent plain at its full size. A plain block
  // does not pass as a coded one: its zero EventId at 92 decodes short.
  return length == kJobBlockMessageSize;
}

}  // namespace common
