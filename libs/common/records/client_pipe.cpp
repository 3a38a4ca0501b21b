/*
 * Converts job records between their in-memory form and the packed bytes of a client-pipe reply.
 * Encoder and decoder walk the same layout, a fixed part and then three counted texts, and return
 * the record's size so that a caller can step to the next one.
 */
#include "libs/common/records/client_pipe.h"

#include <algorithm>
#include <cstring>

namespace common {

namespace {

WORD Word(const unsigned char* p) {
  WORD v;
  // Copied because a count behind a text of odd length can lie at an odd address.
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

std::size_t EncodeClientJobRecord(const ClientJobRecord& r, unsigned char* out) {
  TVLK_JOB_RECORD fixed = r.fixed;
  std::size_t at = kClientJobFixedSize;
  for (const std::string* t : {&r.command, &r.run_folder, &r.parameters}) {
    const std::size_t n = std::min<std::size_t>(::strnlen(t->data(), t->size()), kClientJobTextMax - 1);
    const WORD counted = static_cast<WORD>(n + 1);
    std::memcpy(out + at, &counted, 2);
    if (n != 0) std::memcpy(out + at + 2, t->data(), n);
    out[at + 2 + n] = 0;
    at += 2 + n + 1;
  }
  // Known only after the texts: "dir" and two empty texts give 354 + 6 + 3 + 3 = 366.
  fixed.RecordSize = static_cast<WORD>(at);
  std::memcpy(out, &fixed, kClientJobFixedSize);
  return at;
}

std::size_t DecodeClientJobRecord(const unsigned char* p, std::size_t left, ClientJobRecord* out) {
  if (left < kClientJobFixedSize + 2) return 0;
  const std::size_t size = Word(p);
  if (size < kClientJobFixedSize + 2 || size > left) return 0;
  std::memcpy(&out->fixed, p, kClientJobFixedSize);
  std::size_t at = kClientJobFixedSize;
  for (std::string* t : {&out->command, &out->run_folder, &out->parameters}) {
    t->clear();
    // Records of writers that send the command alone end after it.
    if (size - at < 2) break;
    const std::size_t counted = Word(p + at);
    // At least two bytes remain here, so the unsigned subtraction cannot wrap.
    if (counted > size - at - 2) return 0;
    const char* text = reinterpret_cast<const char*>(p + at + 2);
    t->assign(text, ::strnlen(text, counted));
    at += 2 + counted;
  }
  // Returning the size word rather than the read position also skips bytes behind the last text.
  return size;
}

}  // namespace common
