// The event-start plug-in's exports, called by the schedule service host by
// name.
#include "plansvc/common/plugin_exports.h"
#include "plansvc/tvplanevent/event_engine.h"

TVSS_PLUGIN_EXPORTS(tvss::EventPlugin(), tvss::DispatchEvent, tvss::TvssDumpEventFile)
