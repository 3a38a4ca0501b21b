// A raw client of the schedule pipe for tests: open, send a record, read a
// reply header and its data, open a session with record 5002.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libs/common/records/schedule_session.h"
#include "libs/plancommon/channel.h"
#include "platform/pipe/pipe.h"

namespace tvss::testing {

struct PipeReply {
  std::int32_t id = -1, size = -1, error = -1;
  std::vector<std::uint8_t> data;  // the data the header announced
};

class PlanPipeClient {
 public:
  // Tries for about tries x 20 ms while the pipe is busy or not there yet.
  bool Open(int tries = 100) {
    for (int i = 0; i < tries; ++i) {
      if (platform::OpenNamedPipe(kSchedulePipe, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe_) ==
          0)
        return true;
      ::usleep(20000);
    }
    return false;
  }
  bool Send(std::int32_t id, const std::string& body) {
    std::string rec(8, '\0');
    std::int32_t h[2] = {id, std::int32_t(body.size())};
    std::memcpy(rec.data(), h, 8);
    rec += body;
    platform::DWORD w = 0;
    return pipe_.Write(rec.data(), platform::DWORD(rec.size()), &w) == 0;
  }
  bool Send(std::int32_t id, const std::vector<std::uint8_t>& body) {
    return Send(id, std::string(body.begin(), body.end()));
  }
  bool Read(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    for (std::size_t got = 0; got < n;) {
      platform::DWORD k = 0;
      if (pipe_.Read(b + got, platform::DWORD(n - got), &k) != 0 || k == 0) return false;
      got += k;
    }
    return true;
  }
  // The reply header and the data it announces; id -1 when the pipe broke.
  PipeReply Receive() {
    PipeReply r;
    std::int32_t h[3];
    if (!Read(h, 12)) return r;
    r.data.resize(h[1] > 0 ? std::size_t(h[1]) : 0);
    if (!r.data.empty() && !Read(r.data.data(), r.data.size())) return PipeReply{};
    r.id = h[0], r.size = h[1], r.error = h[2];
    return r;
  }
  // Record 5002 for user; the reply (error 1 when the session is open).
  PipeReply Connect(const std::string& user, const std::string& kind = "TVAPI", const std::string& version = "07.20") {
    std::string body = user + '\0' + "SRV" + '\0' + "WS" + '\0' + kind + '\0' + version + '\0';
    if (!Send(common::TVSS_RECID_CONNECT, body)) return PipeReply{};
    return Receive();
  }
  // True when the server has closed the connection.
  bool Closed() {
    char c;
    platform::DWORD k = 0;
    return pipe_.Read(&c, 1, &k) != 0 || k == 0;
  }

 private:
  platform::NamedPipe pipe_;
};

}  // namespace tvss::testing
