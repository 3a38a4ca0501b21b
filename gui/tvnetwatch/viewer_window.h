// The viewers' window: the job net's state as the server reports it,
// updated every period seconds, with an optional tool bar (update) and
// status bar.
#pragma once

#include <functional>

#include <QMainWindow>

#include "gui/tvnetwatch/net_viewer.h"
#include "libs/TAVO/tavo.h"

class QTreeWidget;
class QLabel;

namespace netviewer {

// The job's status; 0 or the client library's error.
using StatusSource = std::function<std::uint32_t(const ViewerOptions&, JOBINFO*)>;

class ViewerWindow : public QMainWindow {
 public:
  ViewerWindow(Kind kind, ViewerOptions options, StatusSource source);
  void Refresh();
  QTreeWidget* table() const { return table_; }

 private:
  Kind kind_;
  ViewerOptions o_;
  StatusSource source_;
  QTreeWidget* table_;
};

// The program: parses the arguments, shows the window, and closes it on
// SIGTERM. Returns the exit status.
int RunViewer(Kind kind, int argc, char** argv);

}  // namespace netviewer
