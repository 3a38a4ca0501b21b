// The plug-in's exports, called by the schedule service host by name.
#include "plansvc/common/plugin_exports.h"
#include "plansvc/tvplanlib/dump.h"
#include "plansvc/tvplanlib/engine.h"
#include "plansvc/tvplanlib/requests.h"

TVSS_PLUGIN_EXPORTS(tvss::Engine(), tvss::Dispatch, tvss::TvssDumpFile)
