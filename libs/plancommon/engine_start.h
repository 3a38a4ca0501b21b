// The start and end of a schedule plug-in's engine: both engines open their
// trace, the service's exit event and their own events in the same order,
// and run one main thread that Exit stops and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>

#include "libs/plancommon/product_info.h"
#include "libs/plancommon/service_log.h"
#include "platform/sync/sync.h"

namespace tvss {

// What an engine keeps of its start.
struct EngineBasics {
  TvssParams& params;
  TvssEventReporter& reporter;
  TvssTraceLog& trace;
  platform::Event& exit_event;
};

// The product block from its mapping; kErrSharedMemory (traced) when it
// cannot be read.
std::uint32_t ReadEngineProductInfo(TvssTraceLog& trace, TvssProductInfo* info);

// Takes the parameters and reports of info, opens the trace log_name, the
// service's exit event and the engine's own manual-reset events. 0, or
// kErrObject (traced, the trace closed again) when an event is missing.
std::uint32_t OpenEngine(const EngineBasics& b, const TvssProductInfo& info, const char* log_name,
                         std::initializer_list<platform::Event*> own);

// Starts the engine's main thread; kErrThread (traced, the trace closed)
// when no thread can be made.
std::uint32_t StartEngineThread(TvssTraceLog& trace, std::thread* thread, std::function<void()> body);

// Sets stop, joins the main thread and closes the trace of a started engine.
void EndEngine(bool* started, platform::Event& stop, std::thread& thread, TvssTraceLog& trace);

}  // namespace tvss
