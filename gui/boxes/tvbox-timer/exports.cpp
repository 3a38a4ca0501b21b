// The thirty exports of tvbox-timer.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-timer/timer_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtEveCom)
