// The event-start plug-in's exports, called by the schedule service host by
// name.
#include "libs/plancommon/plugin_exports.h"
#include "services/tvplansvc/tvplanevent/event_engine.h"

TVSS_PLUGIN_EXPORTS(tvss::EventPlugin(), tvss::DispatchEvent, tvss::TvssDumpEventFile)
