// The thirty exports of tvbox-fileupdate.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-fileupdate/fileupdate_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtUpdateFile)
