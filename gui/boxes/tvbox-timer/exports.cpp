// The thirty exports of tvbox-timer.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-timer/timer_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtEveCom)
