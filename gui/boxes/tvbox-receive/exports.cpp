// The thirty exports of tvbox-receive.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-receive/receive_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtTAVRecv)
