// Pieces of the job submission, for the submission exports and their tests.
#pragma once

#include <string>

#include "libs/TAVO/internal.h"
#include "libs/TAVO/text_helpers.h"
#include "libs/common/records/throw_request.h"

namespace tavo {

// Builds the THROWJOB2 body from a checked THROWINFO of the given kind for
// the session (its own and target server, user and computer).
DWORD BuildThrowRequest(const Session& s, const void* info, DWORD record_size, DWORD kind,
                        common::TVAPI_THROW_REQUEST* req);
// The command as a full path when a file of that name (with one of the
// usual extensions, or none) is found; *job_net for a ".jnt" file.
std::string ResolveCommand(const std::string& command, bool* job_net);
// Saves the caller's environment block as "_EV<hex>.tmp" under the
// settings folder's TEMP; 0 or an error code.
DWORD SaveEnvironmentFile(std::string* path);
// The same with the block already taken.
DWORD SaveEnvironmentFile(const EnvBlock& block, std::string* path);

}  // namespace tavo
