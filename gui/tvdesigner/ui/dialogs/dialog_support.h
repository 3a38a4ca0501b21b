// What the designer's dialogs share: the small-dialog placement, a
// numbered message through the effects seam, and text fields that hold
// CP932 text.
#pragma once

#include <functional>
#include <string>

#include <QLineEdit>
#include <QString>

#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/gui/pickers.h"

class QDialog;
class QDialogButtonBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace designer {

// Shows the designer's message of that number, its text also echoed
// where DesignerMessageEcho says; true for Yes or OK.
bool ShowDesignerMessage(platform::gui::Effects& effects, QWidget* owner, int number);
// Where the texts of the messages shown go as well: the frame's first
// status pane (the frame sets it, and leaves it out while MessageStatus is
// off or the status bar hidden). owner: the frame that set it.
struct MessageEcho {
  const void* owner = nullptr;
  std::function<void(const QString& text)> show;
  // A status text of a dialog's own (shown whatever MessageStatus says).
  std::function<void(const QString& text)> status;
};
MessageEcho& DesignerMessageEcho();
// A message's text as the status pane shows it: without line breaks.
QString EchoTextOf(const platform::gui::NumberedMessage& message);

// Runs a store that may answer 670 (a reversed end-code range): asks, and
// on Yes stores again with the range accepted. 0 when stored; else the
// message was shown (or the question declined) and the dialog stays.
int StoreAskingForReversedRange(platform::gui::Effects& effects, QWidget* owner,
                                const std::function<int(bool reversedAccepted)>& store);

// A field limited to max CP932 bytes (what its record keeps), holding CP932
// text: what does not fit cannot be typed or pasted.
QLineEdit* TextField(QWidget* parent, const std::string& cp932, int max);
// A label ("時間", "分") grayed exactly while its field is.
QLabel* FollowingLabel(const QString& text, QLineEdit* field, QWidget* parent);
// Changes a field's limit (an end code's base switch), in CP932 bytes.
void SetFieldLimit(QLineEdit* e, int max);
inline std::string FieldText(const QLineEdit* e) { return platform::gui::ToCp932(e->text()); }
// Puts CP932 text into a field, leaving a field that already reads as it
// alone: a character typed without a faithful form stays for OK to refuse
// rather than turning into its look-alike.
inline void ShowFieldText(QLineEdit* e, const std::string& cp932) {
  if (FieldText(e) != cp932) e->setText(platform::gui::FromCp932(cp932));
}
// A field whose limit (CP932 bytes) holds only for what is typed or pasted: a text put in
// by the program (a choice from a list) may be longer, and can be shortened.
QLineEdit* TypedTextField(QWidget* parent, int max);
// A multi-line field limited to max CP932 bytes: an edit that would pass
// the limit is undone.
void LimitPlainText(QPlainTextEdit* e, int max);

// The pickers behind the dialogs' "参照" buttons (the shared seam,
// platform/gui/pickers.h), handed to a window: the designer's window takes
// the program's (the client library's pickers, which give the path the
// server reaches, and the server's queue list) and hands them to its box
// dialogs; tests hand a FakePickers to the dialogs they make. A dialog
// opened from another (or from the window) uses its owner's. None: every
// choice declined.
void SetDialogPickers(QWidget* window, platform::gui::Pickers* pickers);
platform::gui::Pickers* DialogPickers(const QWidget* w);
// The open request of a file kind: 17 job-net files, 20 CSV files, 21 asx
// files, 22 programs, 34 icon files, 0 any file.
platform::gui::FileRequest OpenFileRequest(int kind);
// A path a box field cannot keep whole (256 CP932 bytes or more): told by
// name and true; the field it was meant for stays as it was.
bool RefuseLongPath(platform::gui::Effects& effects, QWidget* owner, const std::string& path);
// Each returns true with its choice in the in/out text (CP932); false when
// the owner has no pickers, nothing was chosen, or the choice was too long
// for a box field (told by RefuseLongPath with the process's effects).
bool PickFile(QWidget* owner, int kind, std::string* path);
bool PickFolder(QWidget* owner, std::string* folder);
bool PickQueue(QWidget* owner, std::string* queue, const std::string& server = {});
// The "参照" buttons of the shared fields: any file, a queue.
void BrowseAnyFile(QPushButton* button, QLineEdit* field);
void BrowseQueue(QPushButton* button, QLineEdit* field);
// A parameter field: the right button, pressed while the field has the
// focus, browses for any file and puts its path at the caret or over the
// selection (the whole cut to 255 bytes).
void InsertFileOnRightButton(QLineEdit* field);
void InsertPickedFile(QLineEdit* field);
// The computer chooser's titles: the backup dialogs', the service control's.
inline const char* const kChooseComputerTitle = "コンピュータ名を選択してください。";
inline const char* const kChooseControlMachineTitle = "制御ﾏｼﾝ名を選択してください。";
bool PickComputer(QWidget* owner, std::string* computer, const char* title = kChooseComputerTitle);

// The field with a "参照" button at its right, enabled while the field is;
// the button is returned through *button when asked for.
QWidget* FieldWithBrowse(QWidget* parent, QLineEdit* field, QPushButton** button = nullptr);
// Wires a "参照" button to a chooser: the field's text is the starting
// point and a choice replaces it.
void BrowseInto(QPushButton* button, QLineEdit* field, std::function<bool(QWidget*, std::string*)> choose);

// The suite's help file, TAVO.CHM beside the program (the program sets the
// folder at start).
QString& DesignerHelpFile();

// OK, Cancel and Help ("ﾍﾙﾌﾟ": the box dialogs' help topic 13342) wired
// to the dialog.
QDialogButtonBox* BoxDialogButtons(QDialog* dialog, platform::gui::Effects& effects);

// An up-down control (two arrow buttons, and the Up and Down keys in the
// fields it serves): step is called with +1 or -1.
QWidget* UpDownControl(QWidget* parent, std::function<void(int delta)> step);
// The hours and minutes fields of a time limit with the one up-down
// control they share: it steps the field that had the focus last (the
// minutes until the hours had it), minutes wrapping into hours
// (StepTimeLimit). The control is returned for the layout; it follows the
// fields' enabling. An emptied or wrong field becomes 1 at once.
QWidget* TimeLimitUpDown(QWidget* parent, QLineEdit* hours, QLineEdit* minutes);
// The minutes field with that control beside it, in one widget for a grid.
QWidget* TimeLimitMinutesBox(QWidget* parent, QLineEdit* hours, QLineEdit* minutes);

// Centres a small dialog, its left edge rounded down to a multiple of 8.
void PlaceSmallDialog(QDialog& dialog);

}  // namespace designer
