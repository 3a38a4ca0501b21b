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

// title in UTF-8; the library takes it, and the filter pairs, in CP932.
bool FilePick(QWidget* owner, std::string* path, const std::string& title, bool programs) {
  char buf[261];
  InBuffer(*path, buf);
  // Every file first: programs here seldom end in one of the executable
  // extensions; those stay one choice away.
  std::string filter;
  auto pair = [&](const char* label, const char* patterns) {
    filter += Cp932(label) + '\0' + patterns + '\0';
  };
  pair("全てのﾌｧｲﾙ(*.*)", "*.*");
  if (programs) pair("実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)", "*.com;*.exe;*.bat;*.cmd;*.jnt");
  if (TavoJobReference(owner, buf, Cp932(title).c_str(), filter.c_str(), 0) != 1) return false;
  *path = Utf8(buf);
  return true;
}

}  // namespace

JobPickers LibraryPickers() {
  JobPickers p;
  p.program = [](QWidget* owner, std::string* path) { return FilePick(owner, path, "ジョブ参照", true); };
  p.file = [](QWidget* owner, std::string* path) { return FilePick(owner, path, "ファイル名", false); };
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
