// The thirty exports of tvbox-service.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-service/service_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtServ)
