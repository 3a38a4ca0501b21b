// The thirty exports of tvbox-command.
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/tvbox-command/command_box.h"

TVBOX_PLUGIN_EXPORTS(tvbox::CBoxActCom)
