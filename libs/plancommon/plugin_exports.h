// The six exports every schedule plug-in gives the service host, which
// binds them by name: start, exit, suspend, resume, one request and the
// dump of the plug-in's data file. A seventh, TvssWaitReady, lets the host
// wait until the plug-in can answer requests (its data file open) before
// the service reports itself started; a plug-in without it is taken as
// ready at once. TVSS_PLUGIN_EXPORTS(plugin, dispatch,
// dump) defines them in one plug-in's library for its engine object
// (an expression), its request dispatcher dispatch(engine, session) and its
// dump function dump(data_folder, output_file). No exception leaves an
// export; the registry connections of the plug-in's own copy of the
// registry code go with the plug-in when the host unloads it.
#pragma once

#include <cstdint>

#include "libs/plancommon/channel.h"
#include "libs/plancommon/service_log.h"
#include "platform/registry/registry.h"

#define TVSS_PLUGIN_EXPORTS(plugin, dispatch, dump)                                              \
  namespace {                                                                                    \
  __attribute__((destructor)) void ReleaseOnUnload() { platform::ReleaseRegistryConnections(); } \
  }                                                                                              \
  extern "C" {                                                                                   \
  __attribute__((visibility("default"))) std::uint32_t TvssStart(std::uint32_t) {                \
    try {                                                                                        \
      return (plugin).Start();                                                                   \
    } catch (...) {                                                                              \
      return tvss::kErrThread;                                                                   \
    }                                                                                            \
  }                                                                                              \
  __attribute__((visibility("default"))) void TvssExit() {                                       \
    try {                                                                                        \
      (plugin).Exit();                                                                           \
    } catch (...) {                                                                              \
    }                                                                                            \
  }                                                                                              \
  __attribute__((visibility("default"))) void TvssSuspend() { (plugin).Suspend(); }              \
  /* 0 ready, 1 not yet after timeout_ms, 2 it will not be (its data file */                     \
  /* could not be opened, or it is stopping).                               */                   \
  __attribute__((visibility("default"))) std::uint32_t TvssWaitReady(std::uint32_t timeout_ms) { \
    return (plugin).Readiness(timeout_ms);                                                       \
  }                                                                                              \
  __attribute__((visibility("default"))) void TvssResume() { (plugin).Resume(); }                \
  /* The host's channel with the request header it read, served through a  */                    \
  /* copy whose waits also end on the plug-in's stop event. 1 not this      */                   \
  /* plug-in's record, 16 the pipe broke, 0 served.                         */                   \
  __attribute__((visibility("default"))) int TvssResponse(tvss::CTvssCom* host) {                \
    if (host == nullptr) return 1;                                                               \
    try {                                                                                        \
      tvss::CTvssScCom session(*host, &(plugin).stop_event());                                   \
      return dispatch((plugin), session);                                                        \
    } catch (...) {                                                                              \
      return 16;                                                                                 \
    }                                                                                            \
  }                                                                                              \
  __attribute__((visibility("default"))) std::uint32_t TvssDumpFile(const char* data_folder,     \
                                                                    const char* output_file) {   \
    try {                                                                                        \
      return dump(data_folder ? data_folder : "", output_file ? output_file : "");               \
    } catch (...) {                                                                              \
      return 8;                                                                                  \
    }                                                                                            \
  }                                                                                              \
  }
