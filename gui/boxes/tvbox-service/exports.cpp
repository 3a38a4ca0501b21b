// The thirty exports of tvbox-service.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-service/service_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtServ)
