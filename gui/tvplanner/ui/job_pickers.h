// The job page's reference buttons on the shared picker seam
// (platform/gui/pickers.h): the program to run, any file (the
// standard-output file), a working folder and a queue of the server. Texts
// go in and out in UTF-8; false leaves the field as it was. The program's
// pickers are the client library's; tests hand the sheet a FakePickers.
#pragma once

#include <string>

#include "platform/gui/pickers.h"

class QWidget;

namespace planner {

using platform::gui::Pickers;

bool PickProgram(Pickers& pickers, QWidget* owner, std::string* path);
bool PickAnyFile(Pickers& pickers, QWidget* owner, std::string* path);
bool PickFolder(Pickers& pickers, QWidget* owner, std::string* folder);
bool PickQueue(Pickers& pickers, QWidget* owner, const std::string& server, std::string* queue);

// The client library's pickers.
Pickers& LibraryPickers();

}  // namespace planner
