#include "planner/ui/job_pickers.h"

#include <cstring>

#include "api/dialogs/file_pickers.h"
#include "api/dialogs/queue_dialog.h"
#include "planner/core/schedule_rows.h"
#include "platform/text/text.h"

namespace planner {
namespace {

// The library's pickers take and give the server's code page in a buffer
// of 261 bytes.
bool InBuffer(const std::string& utf8, char (&buf)[261]) {
  std::memset(buf, 0, sizeof buf);
  platform::CopyCut(buf, sizeof buf, Cp932(utf8));
  return true;
}

bool FilePick(QWidget* owner, std::string* path, const char* title, bool any_file) {
  char buf[261];
  InBuffer(*path, buf);
  static const char kAll[] = "全てのﾌｧｲﾙ(*.*)\0*.*\0";
  if (TavoJobReference(owner, buf, title, any_file ? kAll : nullptr, any_file ? 1 : 0) != 1) return false;
  *path = Utf8(buf);
  return true;
}

}  // namespace

JobPickers LibraryPickers() {
  JobPickers p;
  p.program = [](QWidget* owner, std::string* path) { return FilePick(owner, path, "ジョブ参照", false); };
  p.file = [](QWidget* owner, std::string* path) { return FilePick(owner, path, "ファイル名", true); };
  p.folder = [](QWidget* owner, std::string* folder) {
    char buf[261];
    InBuffer(*folder, buf);
    if (TavoGetDirectory(owner, buf) == 0) return false;
    *folder = Utf8(buf);
    return true;
  };
  p.queue = [](QWidget* owner, const std::string& server, std::string* queue) {
    char buf[261];
    InBuffer(*queue, buf);
    if (OpenJobQueDlg(owner, Cp932(server).c_str(), buf, 3, 0) == 0) return false;
    *queue = Utf8(buf);
    return true;
  };
  return p;
}

}  // namespace planner
