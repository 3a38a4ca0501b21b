// The suite's GUI layer on Qt 6 Widgets, shared by every GUI program:
// command-line switches, per-program string tables with numbered
// messages, list views whose columns the user moves and sizes, text from
// the wire (CP932) to QString, and printing to a printer or a PDF file.
// Program logic stays in widget-free classes; this layer only shows it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>

class QWidget;
class QTreeView;
class QMessageBox;
class QTextDocument;
class QMainWindow;

namespace platform::gui {

// Switches of the suite's GUIs: "-SERVER name", "-S name", "/SERVER:name"
// (case-insensitive); the rest stays in order as arguments.
struct Switches {
  std::string server;
  std::vector<std::string> args;
  std::map<std::string, std::string> named;  // other "-KEY value" / "/KEY:value", key upper-cased
};
Switches ParseSwitches(int argc, const char* const* argv);

// CP932 bytes (a wire or file text, NUL-terminated within its width) to
// QString; invalid bytes become U+FFFD, never an error.
QString FromCp932(std::string_view cp932);
std::string ToCp932(const QString& text);

// A program's string table: message number to text (UTF-8 literals: GUI code compiles with a UTF-8 execution character set,
// the texts as the program shows them).
class StringTable {
 public:
  StringTable(std::string caption, std::string suffix_format,
              std::initializer_list<std::pair<const int, const char*>> texts);
  // The text of a number, formatted with the number as its only argument
  // (the texts end in a "<L%03d>"-like tag); empty when unknown.
  QString Text(int number) const;
  QString Caption() const { return QString::fromStdString(caption_); }
  bool Has(int number) const { return texts_.count(number) != 0; }

 private:
  std::string caption_;
  std::string suffix_;
  std::map<int, std::string> texts_;
};

enum class MessageKind { Error, Information, Warning, Question };

// A shown message as the program's logic describes it; the GUI turns it
// into a box, tests read it.
struct NumberedMessage {
  int number = 0;
  QString text;
  MessageKind kind = MessageKind::Warning;
};

// Hook for tests: when set, MessageBox() records here instead of showing.
void SetMessageSink(std::vector<NumberedMessage>* sink);
// Shows the numbered message modally (caption of the table); returns true
// for OK/Yes.
bool ShowNumberedMessage(QWidget* owner, const StringTable& table, int number, MessageKind kind,
                         const QString& extra = QString());
// The icon and buttons of a message box of the kind (a question asks
// with the question icon, OK and Cancel; the others have OK alone).
void StyleMessageBox(QMessageBox& box, MessageKind kind);

// A list view: rows of texts, columns the user moves and sizes by the
// header, whole-row selection, several rows selectable.
QTreeView* MakeListView(QWidget* parent);
// Column order and widths to and from text "kind:width,kind:width,..."
// (the order as shown).
QString SaveColumnLayout(const QTreeView* view);
void RestoreColumnLayout(QTreeView* view, const QString& layout);

// Prints a document to a PDF file (no printer needed); true when written.
bool PrintToPdf(QTextDocument& doc, const QString& path, const QString& title);
// Renders a widget to a PNG file (offscreen platforms included).
bool GrabToPng(QWidget* widget, const QString& path);

// Centres a window on its screen as the suite's dialogs are.
void CenterOnScreen(QWidget* w);

}  // namespace platform::gui
