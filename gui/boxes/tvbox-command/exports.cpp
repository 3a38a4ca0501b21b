// The thirty exports of tvbox-command.
#include "boxes/framework/plugin_exports.h"
#include "boxes/tvbox-command/command_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxActCom)
