// The plug-in's exports, called by the schedule service host by name.
#include <cstdint>
#include <cstdio>

#include "plansvc/common/channel.h"
#include "plansvc/tvplanlib/dump.h"
#include "plansvc/tvplanlib/engine.h"
#include "plansvc/tvplanlib/requests.h"
#include "platform/registry/registry.h"

namespace {

// The service host unloads the plug-in at its stop; the registry
// connections of the plug-in's own copy of the registry code go with it.
__attribute__((destructor)) void ReleaseOnUnload() { platform::ReleaseRegistryConnections(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t TvssStart(std::uint32_t /*value*/) {
  try {
    return tvss::Engine().Start();
  } catch (...) {
    return tvss::kErrThread;
  }
}

__attribute__((visibility("default"))) void TvssExit() {
  try {
    tvss::Engine().Exit();
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void TvssSuspend() { tvss::Engine().Suspend(); }
__attribute__((visibility("default"))) void TvssResume() { tvss::Engine().Resume(); }

// The host's channel with the request header it read: served through a copy
// whose waits also end on the plug-in's stop event. 1 not this plug-in's
// record, 16 the pipe broke, 0 served.
__attribute__((visibility("default"))) int TvssResponse(tvss::CTvssCom* host) {
  if (host == nullptr) return 1;
  try {
    tvss::CTvssScCom session(*host, &tvss::Engine().stop_event());
    return tvss::Dispatch(tvss::Engine(), session);
  } catch (...) {
    return 16;
  }
}

__attribute__((visibility("default"))) std::uint32_t TvssDumpFile(const char* data_folder, const char* output_file) {
  try {
    return tvss::TvssDumpFile(data_folder ? data_folder : "", output_file ? output_file : "");
  } catch (...) {
    return 8;
  }
}

}  // extern "C"
