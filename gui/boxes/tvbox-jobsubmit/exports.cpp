// The thirty exports of tvbox-jobsubmit.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-jobsubmit/jobsubmit_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxActTVSUBMIT)
