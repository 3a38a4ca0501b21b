// The thirty exports of tvbox-filetext.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-filetext/filetext_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxEvtFStr)
