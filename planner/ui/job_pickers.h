// The job page's reference buttons: the program to run, any file (the
// standard-output file), a working folder and a queue of the server. Texts
// go in and out in UTF-8; false leaves the field as it was. The desktop's
// are the client library's pickers; tests hand the sheet their own.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace planner {

struct JobPickers {
  std::function<bool(QWidget* owner, std::string* path)> program;
  std::function<bool(QWidget* owner, std::string* path)> file;
  std::function<bool(QWidget* owner, std::string* folder)> folder;
  std::function<bool(QWidget* owner, const std::string& server, std::string* queue)> queue;
};

JobPickers LibraryPickers();

}  // namespace planner
