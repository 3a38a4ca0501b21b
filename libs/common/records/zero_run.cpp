#include "libs/common/records/zero_run.h"

#include <cstring>
#include <memory>
#include <new>

namespace common {
namespace {

// Resolves kRangeEnd and checks first <= last < size.
bool ResolveRange(std::size_t size, std::size_t first, std::size_t* last) {
  if (size == 0) return false;
  if (*last == kRangeEnd) *last = size - 1;
  return first <= *last && *last < size;
}

// Codes range bytes; with out == nullptr only counts. Returns the coded size.
std::size_t CodeRange(const BYTE* in, std::size_t n, BYTE* out) {
  std::size_t w = 0;
  bool run = false;
  BYTE count = 0;
  auto put = [&](BYTE b) {
    if (out) out[w] = b;
    ++w;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const BYTE b = in[i];
    if (b == 0) {
      if (!run) {
        put(0);
        run = true;
        count = 0;
      } else if (++count == 255) {
        put(255);
        count = 0;
      }
    } else {
      if (run) {
        put(count);
        run = false;
        count = 0;
      }
      put(b);
    }
  }
  if (run && count != 0) put(count);
  return w;
}

// Decodes a range of `n` bytes from `in` (avail bytes); with out == nullptr
// only checks. Returns the number of source bytes used, or SIZE_MAX when
// the source ends before the range is full or a run passes its end.
std::size_t DecodeRange(const BYTE* in, std::size_t avail, std::size_t n, BYTE* out) {
  std::size_t r = 0, w = 0;
  while (w < n) {
    if (r == avail) return SIZE_MAX;
    const BYTE b = in[r++];
    if (out) out[w] = b;
    ++w;
    if (b != 0) continue;
    // A run: count bytes follow while the range is not yet full.
    while (w < n) {
      if (r == avail) return SIZE_MAX;
      const BYTE c = in[r++];
      if (c > n - w) return SIZE_MAX;
      if (out) std::memset(out + w, 0, c);
      w += c;
      if (c != 255) break;
    }
  }
  return r;
}

}  // namespace

bool CompressCommDataTo(std::span<const BYTE> src, std::size_t first, std::size_t last, std::span<BYTE> dst,
                        std::size_t* written) {
  if (written == nullptr || !ResolveRange(src.size(), first, &last)) return false;
  const std::size_t range = last - first + 1;
  const std::size_t tail = src.size() - last - 1;
  const std::size_t coded = CodeRange(src.data() + first, range, nullptr);
  const std::size_t total = first + coded + tail;
  if (total > dst.size()) return false;
  std::memcpy(dst.data(), src.data(), first);
  CodeRange(src.data() + first, range, dst.data() + first);
  std::memcpy(dst.data() + first + coded, src.data() + last + 1, tail);
  *written = total;
  return true;
}

bool CompressCommData(std::span<BYTE> record, std::size_t first, std::size_t last, std::size_t* coded_size) {
  if (coded_size == nullptr || !ResolveRange(record.size(), first, &last)) return false;
  std::unique_ptr<BYTE[]> tmp(new (std::nothrow) BYTE[record.size()]());
  if (!tmp) return false;
  std::size_t n = 0;
  if (!CompressCommDataTo(record, first, last, std::span<BYTE>(tmp.get(), record.size()), &n)) return false;
  std::memcpy(record.data(), tmp.get(), n);
  *coded_size = n;
  return true;
}

bool ExpandCommDataTo(std::span<BYTE> dst, std::size_t first, std::size_t last, std::span<const BYTE> src,
                      std::size_t* length) {
  if (length == nullptr || !ResolveRange(dst.size(), first, &last)) return false;
  if (src.size() < first) return false;
  const std::size_t range = last - first + 1;
  const std::size_t tail = dst.size() - last - 1;
  const std::size_t used = DecodeRange(src.data() + first, src.size() - first, range, nullptr);
  if (used == SIZE_MAX || src.size() - first - used != tail) return false;
  std::memmove(dst.data(), src.data(), first);
  DecodeRange(src.data() + first, used, range, dst.data() + first);
  std::memmove(dst.data() + last + 1, src.data() + first + used, tail);
  *length = dst.size();
  return true;
}

bool ExpandCommData(std::span<BYTE> record, std::size_t coded_size, std::size_t first, std::size_t last,
                    std::size_t* length) {
  // An empty record holds no range (and has no bytes to copy from).
  if (length == nullptr || record.empty() || coded_size > record.size()) return false;
  std::unique_ptr<BYTE[]> tmp(new (std::nothrow) BYTE[coded_size + 1]);
  if (!tmp) return false;
  std::memcpy(tmp.get(), record.data(), coded_size);
  return ExpandCommDataTo(record, first, last, std::span<const BYTE>(tmp.get(), coded_size), length);
}

}  // namespace common
