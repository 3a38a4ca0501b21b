// The thirty exports of tvbox-fileupdate.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-fileupdate/fileupdate_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtUpdateFile)
