// The event-start plug-in's exports, called by the schedule service host by
// name.
#include <cstdint>

#include "plansvc/common/channel.h"
#include "plansvc/tvplanevent/event_engine.h"
#include "platform/registry/registry.h"

namespace {

// The registry connections of the plug-in's own copy of the registry code
// go with it when the host unloads it.
__attribute__((destructor)) void ReleaseOnUnload() { platform::ReleaseRegistryConnections(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t TvssStart(std::uint32_t /*value*/) {
  try {
    return tvss::EventPlugin().Start();
  } catch (...) {
    return tvss::kErrThread;
  }
}

__attribute__((visibility("default"))) void TvssExit() {
  try {
    tvss::EventPlugin().Exit();
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void TvssSuspend() { tvss::EventPlugin().Suspend(); }
__attribute__((visibility("default"))) void TvssResume() { tvss::EventPlugin().Resume(); }

// 1 not this plug-in's record, 16 the pipe broke, 0 served.
__attribute__((visibility("default"))) int TvssResponse(tvss::CTvssCom* host) {
  if (host == nullptr) return 1;
  try {
    tvss::CTvssScCom session(*host, &tvss::EventPlugin().stop_event());
    return tvss::DispatchEvent(tvss::EventPlugin(), session);
  } catch (...) {
    return 16;
  }
}

__attribute__((visibility("default"))) std::uint32_t TvssDumpFile(const char* data_folder, const char* output_file) {
  try {
    return tvss::TvssDumpEventFile(data_folder ? data_folder : "", output_file ? output_file : "");
  } catch (...) {
    return 8;
  }
}

}  // extern "C"
