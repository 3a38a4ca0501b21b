// The plug-in's exports, called by the schedule service host by name.
#include "libs/plancommon/plugin_exports.h"
#include "services/tvplansvc/tvplanlib/dump.h"
#include "services/tvplansvc/tvplanlib/engine.h"
#include "services/tvplansvc/tvplanlib/requests.h"

TVSS_PLUGIN_EXPORTS(tvss::Engine(), tvss::Dispatch, tvss::TvssDumpFile)
