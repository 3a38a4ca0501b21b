// The thirty exports of tvbox-jobsubmit.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-jobsubmit/jobsubmit_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxActTVSUBMIT)
