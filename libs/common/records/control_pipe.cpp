/*
 * Sizes control pipe records and converts them in place between their plain layout and the form
 * that travels. Encoding and decoding both look up the record's size and coded start from Type,
 * which stays readable in a coded record because coding begins at offset 20 or 44, behind the
 * head.
 */
#include "libs/common/records/control_pipe.h"

#include "libs/common/records/zero_run.h"

namespace common {

std::size_t ControlRecordSize(DWORD type) {
  switch (type) {
    case kCtlTerminate:
    case kCtlSuspend:
    case kCtlResume:
    case kCtlResumeContinue:
    case kCtlPowerOffTerminate:
    case kCtlTimeoutTerminate:
    case kCtlStop:
    case kCtlTerminateWithCode:
    case kCtlRefreshParameters: return kCtlControlSize;
    case kCtlDerivedThrown:
    case kCtlDerivedExclusiveReleased:
    case kCtlDerivedRetrying: return kCtlDerivedSize;
    case kCtlDerivedStarted: return kCtlStartedSize;
    case kCtlDerivedFinished: return kCtlFinishedSize;
    case kCtlDerivedInfo: return kCtlInfoSize;
    default: return 0;
  }
}

namespace {

// Coded range start of a type, 0 for types sent plain.
std::size_t CodedFrom(DWORD type) {
  if (type == kCtlDerivedStarted) return kCtlStartedCodedFrom;
  if (type == kCtlDerivedFinished) return kCtlFinishedCodedFrom;
  return 0;
}

}  // namespace

std::size_t EncodeControlRecord(TV_CONTROL_PIPE_RECORD* rec) {
  const std::size_t size = ControlRecordSize(rec->Type);
  const std::size_t from = CodedFrom(rec->Type);
  if (size == 0 || from == 0) return size;
  std::size_t coded = 0;
  // The span ends at the type's size, not at 512, so the unused buffer tail is never coded.
  std::span<BYTE> bytes(reinterpret_cast<BYTE*>(rec), size);
  return CompressCommData(bytes, from, kRangeEnd, &coded) ? coded : size;
}

bool DecodeControlRecord(TV_CONTROL_PIPE_RECORD* rec, std::size_t length) {
  // The 8 bytes are JobNo and Type; this check must come before Type is read below.
  if (length < 8 || length > sizeof(TV_CONTROL_PIPE_RECORD)) return false;
  const std::size_t size = ControlRecordSize(rec->Type);
  if (size == 0) return false;
  const std::size_t from = CodedFrom(rec->Type);
  // Extra bytes are tolerated here: a type 2 record passes with 32 or more, but not with 31.
  if (from == 0) return length >= size;
  std::size_t n = 0;
  std::span<BYTE> bytes(reinterpret_cast<BYTE*>(rec), size);
  if (ExpandCommData(bytes, length, from, kRangeEnd, &n)) return true;
  // A record that did not code is sent plain at its full size.
  return length == size;
}

}  // namespace common
