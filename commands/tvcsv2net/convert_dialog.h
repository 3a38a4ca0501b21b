// tvcsv2net without arguments: its dialog ("tvcsv2net", "CSV → ＪNT変換"),
// one source CSV file and one destination job-net file per Start. Kept
// apart from the command line's code: the dialog speaks UTF-8 to Qt, the
// command's texts are CP932.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QDialog;
class QWidget;

namespace platform::gui {
class Effects;
}

namespace tvcsv2net {

// What a Start asks and says; the dialog answers through its message
// boxes, tests through their own.
struct StartHooks {
  // A numbered message (kind 1 information, 2 question, 3 exclamation, 4
  // stop); true for Yes or OK.
  std::function<bool(int kind, int number)> show;
  // The conversion (the converter library), of the names as the system
  // spells them; 1 when converted.
  std::function<int(const std::string& source, const std::string& destination)> convert;
  // \\this computer\share\rest to its local path; false: left as it is.
  std::function<bool(std::string* path)> shareToPath;
  std::string computer;  // this computer's name, upper case
};

enum class Field { None, Source, Destination };

// The Start button: checks the two names (CP932, each crossing into the
// system's characters strictly: one without a form there is a wrong
// name), asks before an existing destination is replaced (after its
// backup), converts; the field that gets the focus after a refusal.
Field StartConversion(std::string source, std::string destination, const StartHooks& hooks);

// The destination a chosen source proposes: its last four characters
// replaced by ".jnt" when they begin with a full stop, else ".jnt" added.
std::string ProposedDestination(const std::string& source);

// \\this computer\share\rest to the share's local folder and the rest
// (through the client library's share table), the case of both kept as it
// is on the file system; false when the path names no share of this
// computer.
bool ShareToLocalPath(std::string* path);

// The about box of the dialog's "ﾊﾞｰｼﾞｮﾝ情報 (&A)..." entry: the
// program's name and the installed version (the product key's
// CurrentVersion).
std::unique_ptr<QDialog> MakeVersionDialog(QWidget* parent);

// Both modes protect an existing destination the same way: the backup
// name (the text from the last full stop becomes ".bak", or ".bak" is
// added) and the copy to it, which replaces an older backup.
std::string BackupName(const std::string& path);
bool CopyFile(const std::string& from, const std::string& to);

// The dialog, its messages, choosers, help and about box going through
// the effects; its context menu (in place of a window menu) holds the
// version information entry. computer: this computer's name (its share
// paths are converted through their local folders); helpFile: the suite's
// help file.
std::unique_ptr<QDialog> MakeConvertDialog(platform::gui::Effects& effects, std::string computer,
                                           const std::string& helpFile);

// Runs the dialog (the program without a command line); its exit code.
int RunConvertDialog(int argc, char** argv);

}  // namespace tvcsv2net
