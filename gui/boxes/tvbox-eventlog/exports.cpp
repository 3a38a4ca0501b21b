// The thirty exports of tvbox-eventlog.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-eventlog/eventlog_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtEveLog)
