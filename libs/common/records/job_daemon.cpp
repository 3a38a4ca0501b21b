/*
 * Codes a start request in place for the pipe and restores it on receipt, both from byte 80 on, so
 * the fields before Command stay plain.
 */
#include "libs/common/records/job_daemon.h"

#include "libs/common/records/zero_run.h"

namespace common {

std::size_t EncodeDmStartRequest(TV_DM_START_REQUEST* req) {
  std::size_t coded = 0;
  std::span<BYTE> bytes(reinterpret_cast<BYTE*>(req), sizeof *req);
  return CompressCommData(bytes, kDmStartCodedFrom, kRangeEnd, &coded) ? coded : kDmStartRequestSize;
}

bool DecodeDmStartRequest(TV_DM_START_REQUEST* req, std::size_t length) {
  // Keeps length within *req and past the uncoded head.
  if (length < kDmStartCodedFrom || length > sizeof *req) return false;
  std::size_t n = 0;
  std::span<BYTE> bytes(reinterpret_cast<BYTE*>(req), sizeof *req);
  if (ExpandCommData(bytes, length, kDmStartCodedFrom, kRangeEnd, &n)) return true;
  return length == kDmStartRequestSize;
}

}  // namespace common
