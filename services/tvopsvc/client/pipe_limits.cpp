/*
 * Converts pipe names between their short and full local form and turns the shared limits into the
 * rules a pipe server starts with.
 */
#include "services/tvopsvc/client/pipe_limits.h"

namespace opsvc::client {

namespace {
constexpr char kLocalPrefix[] = "\\\\.\\pipe\\";
}  // namespace

std::string LocalPipeName(const std::string& name) { return kLocalPrefix + name; }

std::string ShortPipeName(const std::string& full) {
  const std::string prefix = kLocalPrefix;
  // A text shorter than the prefix compares unequal, so it comes back unchanged, as a short name
  // does.
  return full.compare(0, prefix.size(), prefix) == 0 ? full.substr(prefix.size()) : full;
}

PipeServingRules ClientServingRules(const PipeLimits& limits, DWORD buffer_size) {
  PipeServingRules rules;
  rules.buffer_size = buffer_size;
  rules.places = platform::ConnectionGate::Limits{limits.total, limits.per_user};
  rules.idle_ms = limits.idle_ms;
  rules.first_instance_at_start = true;
  return rules;
}

}  // namespace opsvc::client
