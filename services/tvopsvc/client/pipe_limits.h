// The limits both pipe servers of this folder share (the client pipes and
// the legacy API pipe), served by PipeManagerBase::StartServing.
//
// Every name of one server shares one connection gate: a user holds at
// most per_user connections, the server total; when all are taken, the
// oldest connection of the user who holds the most gives way (the service
// account's are never taken). A connection waits at most idle_ms for each
// record it reads.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/types.h"
#include "services/tvopsvc/service/pipe_manager_base.h"

namespace opsvc::client {

using platform::DWORD;

struct PipeLimits {
  std::size_t total = 256;
  std::size_t per_user = 32;
  DWORD idle_ms = 20 * 60000;
};

// The serving rules of these limits with pipe buffers of buffer_size: the
// first instance of every name is made at the start, which fails with the
// pipe's error (5 when another process serves the name).
PipeServingRules ClientServingRules(const PipeLimits& limits, DWORD buffer_size);

// "\\.\pipe\name" of a name, and back (the traces name the short form).
std::string LocalPipeName(const std::string& name);
std::string ShortPipeName(const std::string& full);

}  // namespace opsvc::client
