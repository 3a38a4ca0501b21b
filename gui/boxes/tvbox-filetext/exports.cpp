// The thirty exports of tvbox-filetext.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-filetext/filetext_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtFStr)
