// The thirty exports of tvbox-receive.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-receive/receive_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtTAVRecv)
