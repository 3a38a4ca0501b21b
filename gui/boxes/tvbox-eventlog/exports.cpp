// The thirty exports of tvbox-eventlog.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-eventlog/eventlog_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtEveLog)
