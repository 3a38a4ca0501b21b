// Zero-run code of the engine's pipe records. A record is sent as its
// prefix (bytes before the coded range, unchanged), the coded range and its
// tail (bytes after the range, unchanged). In the range a nonzero byte
// stands for itself; a 0x00 stands for one zero and opens a run, and the
// byte after it counts further zeros: 0..254 ends the run, 255 stands for
// 255 zeros and is followed by another count byte. An open run whose
// pending count is 0 at the range's end gets no count byte. There is no
// header and no length field: both sides know the record size and where
// the range begins.
//
// Ranges are given as byte offsets of their first and last byte
// (inclusive); kRangeEnd as the last byte means the record's last byte.
// Every function returns true on success; on failure nothing is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "libs/common/records/fields.h"

namespace common {

inline constexpr std::size_t kRangeEnd = SIZE_MAX;

// Codes `src` into `dst`; *written = prefix + coded range + tail. Fails
// when the range lies outside the record or is reversed, or the coded
// record does not fit into `dst`.
bool CompressCommDataTo(std::span<const BYTE> src, std::size_t first, std::size_t last, std::span<BYTE> dst,
                        std::size_t* written);

// Codes the record in place; *coded_size is what the sender writes. Fails,
// leaving the record unchanged, when the coded form would be larger than
// the record. Bytes behind the coded size keep their old contents.
bool CompressCommData(std::span<BYTE> record, std::size_t first, std::size_t last, std::size_t* coded_size);

// Expands the coded `src` into the full record `dst`; *length is the
// record's size. Fails when the range lies outside `dst` or is reversed,
// when `src` is cut short (its prefix, range or tail incomplete), and when
// it would write past the record (a run past the range's end, or bytes left
// over behind the tail).
bool ExpandCommDataTo(std::span<BYTE> dst, std::size_t first, std::size_t last, std::span<const BYTE> src,
                      std::size_t* length);

// Expands in place: the record's first `coded_size` bytes hold the coded
// form as received, the record is its full size. Fails as ExpandCommDataTo,
// leaving the record unchanged.
bool ExpandCommData(std::span<BYTE> record, std::size_t coded_size, std::size_t first, std::size_t last,
                    std::size_t* length);

}  // namespace common
