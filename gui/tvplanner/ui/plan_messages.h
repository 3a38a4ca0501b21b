// The schedule manager's string table: the texts of its numbered messages,
// each with its own tag ("<S055>"), under the caption "TAVO メッセージ";
// and the message of a core notice.
#pragma once

#include "gui/tvplanner/core/plan_client.h"
#include "platform/gui/messages.h"

namespace planner {

const platform::gui::StringTable& PlanMessages();
// A notice as the message box shows it: the table's text (its "%02ld" or
// "%d" filled with the code) or the notice's own text; questions ask Yes
// or No.
platform::gui::NumberedMessage MessageOf(const Notice& n);

}  // namespace planner
