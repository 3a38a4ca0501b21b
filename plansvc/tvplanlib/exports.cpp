// The plug-in's exports, called by the schedule service host by name.
#include <cstdint>
#include <cstdio>

#include "plansvc/tvplanlib/dump.h"
#include "plansvc/tvplanlib/engine.h"
#include "plansvc/tvplanlib/requests.h"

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

// 1 not this plug-in's record, 16 the pipe broke, 0 served.
__attribute__((visibility("default"))) int TvssResponse(tvss::TvssSession* session) {
  try {
    return tvss::Dispatch(tvss::Engine(), *session);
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
