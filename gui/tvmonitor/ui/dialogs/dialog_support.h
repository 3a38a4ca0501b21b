// What the monitor's dialogs share: texts between UTF-8 literals, CP932
// fields and QString, numbered messages through the effects seam, the
// fixed-pitch font, buttons, and the file and folder choices run through
// the seam.
#pragma once

#include <string>

#include <QFontDatabase>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "gui/tvmonitor/ui/dialogs/monitor_messages.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/gui/pickers.h"

namespace monitor {

namespace gui = platform::gui;

inline QString U(const char* utf8) { return QString::fromUtf8(utf8); }
inline QString Ux(const char* utf8) { return QString::fromUtf8(utf8); }
inline QString Cp(const std::string& s) { return gui::FromCp932(s); }
inline std::string ToCp(const QString& s) { return gui::ToCp932(s); }
inline std::string Text(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

// Shows a numbered message of the monitor's table (its icon and buttons by
// its number), its text echoed in the frame's message pane; true for OK or
// Yes.
inline bool Message(gui::Effects& effects, QWidget* owner, int number) {
  if (number == 0) return false;
  const gui::NumberedMessage m = MonitorMessage(number);
  EchoMessage(m);
  return effects.Confirm(owner, m);
}

inline QFont Fixed() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

inline QPushButton* Button(QWidget* parent, QLayout* into, const char* text) {
  auto* b = new QPushButton(U(text), parent);
  b->setAutoDefault(false);
  into->addWidget(b);
  return b;
}

// The field in a box with its up-down arrows (a widget named name holding
// the buttons "up" and "down"): each step moves the field's number within
// low..high (SpinField); typing stays free, for OK to check.
QWidget* WithSpin(QLineEdit* field, const char* name, int low, int high, QWidget** spin);

// The pickers behind every "参照" of the monitor: the client library's,
// unless a test has set its own (nullptr puts the library's back).
gui::Pickers& MonitorPickers();
void SetMonitorPickers(gui::Pickers* pickers);

// A file (existing) or a folder chosen through the pickers; empty when
// cancelled. The path comes and goes in CP932 (shown as QString).
QString PickFile(QWidget* owner, const QString& title, const QString& start, bool folder = false);

}  // namespace monitor
