// Old-form records over the legacy API pipe, as the older client library
// sends them: a 4096-byte record that starts with its request id, and every
// reply the service writes until it closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"

namespace tvtest {

using OldRecord = std::vector<unsigned char>;

inline OldRecord OldRequest(std::uint32_t id) {
  OldRecord r(4096, 0);
  std::memcpy(r.data(), &id, 4);
  return r;
}

inline void OldPut(OldRecord& r, std::size_t at, std::uint32_t v) { std::memcpy(r.data() + at, &v, 4); }

inline void OldText(OldRecord& r, std::size_t at, const std::string& s) {
  std::memcpy(r.data() + at, s.data(), s.size());
}

inline std::uint32_t OldAt(const OldRecord& r, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, r.data() + at, 4);
  return v;
}

inline std::string OldTextAt(const OldRecord& r, std::size_t at) {
  const char* p = reinterpret_cast<const char*>(r.data() + at);
  return std::string(p, strnlen(p, r.size() - at));
}

// One record to the legacy API pipe; every reply until the service closes
// the connection. False when the pipe could not be opened or written.
inline bool LegacyExchange(const OldRecord& r, std::vector<OldRecord>* replies) {
  replies->clear();
  const std::string name = std::string("\\\\.\\pipe\\") + common::kPipeApi;
  platform::NamedPipe p;
  std::uint32_t rc = platform::ERROR_PIPE_BUSY;
  for (int i = 0; i < 50 && rc == platform::ERROR_PIPE_BUSY; ++i) {
    rc = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                 platform::PIPE_FLAG_SERVICE_SERVER, &p);
    if (rc == platform::ERROR_PIPE_BUSY) platform::WaitNamedPipe(name, 1000);
  }
  if (rc != 0 || p.SetReadMode(platform::PIPE_READMODE_MESSAGE) != 0) return false;
  std::uint32_t w = 0;
  if (p.Write(r.data(), static_cast<std::uint32_t>(r.size()), &w) != 0) return false;
  for (;;) {
    OldRecord rep(4096, 0);
    std::uint32_t n = 0;
    if (p.Read(rep.data(), 4096, &n) != 0) break;
    replies->push_back(std::move(rep));
  }
  return true;
}

}  // namespace tvtest
