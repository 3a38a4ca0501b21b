// The suite's GUI layer on Qt 6 Widgets, shared by every GUI program
// (README.md in this folder tells how a program uses it): command-line
// switches, text from the wire (CP932) to QString, list views whose
// columns the user moves and sizes, a widget's picture as a PNG file, and
// window centring. The other headers: messages.h (numbered messages and
// string tables), effects.h (the seam for dialogs, messages, help and
// program starts), commands.h (commands by id, menus and tool bars as id
// lists), row_model.h (models keyed by row identity, subsets and column
// sets as proxies), pages.h and page_printer.h (printing), application.h
// (program start-up). Program logic stays in widget-free classes; this
// layer only shows it.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>

#include "platform/gui/messages.h"

class QWidget;
class QTreeView;
class QTextDocument;
class QMainWindow;

namespace platform::gui {

class Effects;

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
// A text the suite shows (a title, a name, a message) in CP932: a character
// whose code is a look-alike's (WAVE DASH 〜 as ～) takes that code, one
// with no code becomes '?'.
std::string ToCp932(const QString& text);
// A text that must reach the system as typed (a path, a program, its
// arguments, an environment value, a folder): false when a character has
// no CP932 code that reads back as itself.
bool ToCp932Exact(const QString& text, std::string* out);
// The first of a form's fields (its name as the form labels it, its text)
// that must reach the system as typed and has no faithful CP932 form,
// told as the form refuses it: "<name>に使用できない文字が含まれています。"
// and the text on the next line; empty when every field converts.
struct TypedField {
  QString name;
  QString text;
};
QString UnfaithfulField(std::initializer_list<TypedField> fields);
// A form's OK: true when a field is refused, the refusal shown as a
// warning under caption through effects (the form then stays open).
bool RefuseUnfaithfulField(Effects& effects, QWidget* owner, const QString& caption,
                           std::initializer_list<TypedField> fields);
// A chosen file's or folder's path in CP932; a path with no faithful form
// is refused ("ファイル名に使用できない文字が含まれています。" naming it)
// through the process's effects and gives nullopt, as a cancel would.
std::optional<std::string> ChosenPath(QWidget* owner, const QString& path);
// The same through a window's effects.
std::optional<std::string> ChosenPath(Effects& effects, QWidget* owner, const QString& path);

// Shows a numbered message of a table through the process's effects
// (effects.h) and returns true for OK or Yes. Windows use the Effects they
// were given; this is for code reached without one.
bool ShowNumberedMessage(QWidget* owner, const StringTable& table, int number, MessageKind kind,
                         const QString& extra = QString());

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
