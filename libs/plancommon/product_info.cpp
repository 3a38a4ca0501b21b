/*
 * Builds the block of installation facts with its defaults and hands it between processes through
 * a named mapping. The publishing side calls WriteProductInfoMapping and holds the returned handle
 * until it passes it to ReleaseProductInfoMapping; a reading side takes its own copy of the block.
 * JoinPath is a separate helper for file paths.
 */
#include "libs/plancommon/product_info.h"

#include <algorithm>
#include <cstring>

#include "platform/error/error.h"
#include "platform/sync/sync.h"

namespace tvss {
namespace {
template <std::size_t N>
void Put(char (&field)[N], const char* text) {
  // strncpy sets no terminator when the text is too long, so the last byte is set by hand: a
  // 6-byte field holds 5 characters, as "07.20" has.
  std::strncpy(field, text, N - 1);
  field[N - 1] = '\0';
}

// The product key's default fills its 20 bytes exactly; it is kept without
// a terminator and read with the field's length as its bound.
template <std::size_t N>
void PutFull(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}
}  // namespace

TvssProductInfo DefaultProductInfo() {
  TvssProductInfo p;
  std::memset(&p, 0, sizeof p);
  PutFull(p.product_key, "SOFTWARE\\Halvik\\TAVO");
  p.product_kind = 1;
  p.platform = 11;
  Put(p.product_name, "ＴＡＶＯ／ジョブ運用管理");
  Put(p.version, "07.20");
  Put(p.short_name, "TAVO");
  Put(p.service_title, "TAVO/TavoPlanサービス");
  return p;
}

std::uint32_t WriteProductInfoMapping(const TvssProductInfo& info, void** keep) {
  // On the heap because it must outlive this call; *keep is set only on success.
  auto* m = new platform::FileMapping(
      platform::CreateFileMapping(-1, platform::PAGE_READWRITE, sizeof info, kProductInfoMapping));
  if (!*m) {
    delete m;
    return platform::GetLastError();
  }
  auto view = platform::MapViewOfFile(*m, platform::FILE_MAP_WRITE);
  if (!view) {
    delete m;
    return platform::GetLastError();
  }
  std::memcpy(view.data(), &info, sizeof info);
  *keep = m;
  return 0;
}

void ReleaseProductInfoMapping(void* keep) { delete static_cast<platform::FileMapping*>(keep); }

std::uint32_t ReadProductInfoMapping(TvssProductInfo* info) {
  auto m = platform::OpenFileMapping(platform::FILE_MAP_ALL_ACCESS, kProductInfoMapping);
  if (!m) return platform::GetLastError();
  auto view = platform::MapViewOfFile(m, platform::FILE_MAP_READ);
  if (!view) return platform::GetLastError();
  // Checked before the copy so that a smaller mapping of the same name is not read past its end.
  if (view.size() < sizeof *info) return platform::ERROR_INVALID_DATA;
  std::memcpy(info, view.data(), sizeof *info);
  return 0;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace tvss
