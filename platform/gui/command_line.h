// The command-line rule the suite's GUIs share for the server they connect
// to (no Qt: the programs' core libraries use it too).
#pragma once

#include <string>

namespace platform::gui {

// The server that "-SERVER" names anywhere on the command line (letter case
// ignored, also glued to its name: "-SERVERXX"): the characters after it and
// any blanks (or a colon), up to the next blank, at most 16, upper-cased; ""
// when the line holds no "-SERVER". ParseSwitches takes it before the
// switch's other spellings.
std::string ServerOfCommandLine(int argc, const char* const* argv);

}  // namespace platform::gui
