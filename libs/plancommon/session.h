// One client request as a schedule plug-in sees it: the connection's
// authenticated identity, the request header the host read, and the pipe
// operations (the host's channel, with its time-outs, behind it).
#pragma once

#include <cstdint>
#include <string>

#include "libs/plancommon/tvtime.h"

namespace tvss {

class TvssSession {
 public:
  virtual ~TvssSession() = default;
  // Reads exactly n body bytes; false when the pipe broke or timed out.
  virtual bool ReceiveData(void* buffer, std::size_t n) = 0;
  // Writes a 12-byte reply header and its data in one write.
  virtual bool SendRecord(std::int32_t id, std::int32_t size, std::int32_t error, const void* data) = 0;
  // Writes more data after a reply (the items of a list).
  virtual bool SendData(const void* data, std::size_t n) = 0;
  // Drops what the client sent of this request and nobody read.
  virtual bool DrainData() = 0;

  // Set by the host from the connection: the user is the authenticated
  // peer's name, never a name a record claims.
  std::string user, domain, computer, client_kind, client_version;
  bool service_account = false;
  std::int32_t record_id = 0;
  std::int32_t data_size = 0;
  tvtime received;  // local time of the request header
};

}  // namespace tvss
