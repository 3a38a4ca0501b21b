/*
 * Carries out a GUI's side effects on the real desktop and picks which implementation code without
 * a window gets. A numbered message is translated into Qt's buttons and icon, its text broken to
 * fit the box, and the pressed button translated back into an Answer. Help pages go through a URL
 * string, and program starts and stops go to one shared starter.
 */
#include "platform/gui/effects.h"

#include <algorithm>

#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QUrl>

namespace platform::gui {

namespace {

// Not owned: whoever sets it must keep the object alive until it is replaced or reset to null.
Effects* g_process = nullptr;

QMessageBox::StandardButtons ButtonsOf(Buttons b) {
  switch (b) {
    case Buttons::Ok: return QMessageBox::Ok;
    case Buttons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case Buttons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case Buttons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  }
  // Reached only by a value outside the enumeration; the box then still has a button to close it.
  return QMessageBox::Ok;
}

QMessageBox::StandardButton ButtonOf(Answer a) {
  switch (a) {
    case Answer::Ok: return QMessageBox::Ok;
    case Answer::Cancel: return QMessageBox::Cancel;
    case Answer::Yes: return QMessageBox::Yes;
    case Answer::No: return QMessageBox::No;
  }
  return QMessageBox::Ok;
}

QMessageBox::Icon IconOf(MessageKind k) {
  switch (k) {
    case MessageKind::Error: return QMessageBox::Critical;
    case MessageKind::Information: return QMessageBox::Information;
    case MessageKind::Warning: return QMessageBox::Warning;
    case MessageKind::Question: return QMessageBox::Question;
  }
  return QMessageBox::Warning;
}

}  // namespace

Effects& Effects::Process() {
  // Never destroyed: the programs it started run on after the process.
  static DesktopEffects* const desktop = new DesktopEffects;
  return g_process ? *g_process : *desktop;
}

void Effects::SetProcess(Effects* effects) { g_process = effects; }

QString HelpUrl(const HelpRequest& help) {
  QUrl url = QUrl::fromLocalFile(help.file);
  if (help.topic != 0) url.setFragment(QString::number(help.topic));
  return url.toString();
}

int DesktopEffects::RunDialog(QDialog& dialog) { return dialog.exec(); }

namespace {

// The box wraps a line wider than its limit (half the screen, at most 500
// pixels) at any character, inside a Japanese word too. A line that wide
// is broken first after its last "。" or "、" that keeps the part within
// the limit; a line without such a place is left to the box.
QString BreakAtPunctuation(const QString& text, const QFontMetrics& fm, int limit) {
  QStringList out;
  for (QString line : text.split('\n')) {
    while (fm.horizontalAdvance(line) > limit) {
      int cut = -1;
      // Scans the whole line so that the last fitting mark wins. The final character is left out,
      // so a cut always leaves a rest. With 8 characters of equal width, marks at indexes 2 and 5
      // and room for 6, cut becomes 3, then 6, giving parts of 6 and 2.
      for (int i = 0; i + 1 < line.size(); ++i)
        if ((line[i] == QChar(0x3002) || line[i] == QChar(0x3001)) && fm.horizontalAdvance(line.left(i + 1)) <= limit)
          cut = i + 1;
      if (cut < 0) break;
      out << line.left(cut);
      line = line.mid(cut);
    }
    out << line;
  }
  return out.join('\n');
}

}  // namespace

Answer DesktopEffects::ShowMessage(QWidget* owner, const NumberedMessage& m) {
  QMessageBox box(owner);
  box.setWindowTitle(CaptionOf(m));
  box.setText(TextOf(m));
  // The label is looked up by Qt's internal object name, for its font decides the widths. If it is
  // not found, the unbroken text set above stays.
  if (auto* label = box.findChild<QLabel*>("qt_msgbox_label")) {
    const QScreen* screen =
        owner != nullptr && owner->screen() != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
    // A screen 800 pixels wide gives 400, one of 1920 gives 500, and no screen at all gives 500.
    const int limit = std::min(screen != nullptr ? screen->availableGeometry().width() / 2 : 500, 500);
    box.setText(BreakAtPunctuation(TextOf(m), QFontMetrics(label->font()), limit));
  }
  box.setIcon(IconOf(m.kind));
  box.setStandardButtons(ButtonsOf(m.buttons));
  // Must follow setStandardButtons, since Qt picks the default from the buttons already in the
  // box.
  box.setDefaultButton(ButtonOf(m.default_button));
  switch (box.exec()) {
    case QMessageBox::Cancel: return Answer::Cancel;
    case QMessageBox::Yes: return Answer::Yes;
    case QMessageBox::No: return Answer::No;
    case QMessageBox::Ok: return Answer::Ok;
    // Cancel can therefore come back from a YesNo box too, which has no such button.
    default: return m.buttons == Buttons::Ok ? Answer::Ok : Answer::Cancel;  // closed by Escape
  }
}

void DesktopEffects::OpenHelp(const HelpRequest& help) {
  if (help.file.isEmpty() || !QFileInfo::exists(help.file)) return;
  QDesktopServices::openUrl(QUrl(HelpUrl(help)));
}

bool DesktopEffects::OpenUrl(const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }

// Start and StopProgram must use the same starter_, which can stop only what it started itself.
DWORD DesktopEffects::StartProgram(const ProgramStart& start, std::int64_t* pid) { return starter_.Start(start, pid); }

bool DesktopEffects::StopProgram(std::int64_t pid) { return starter_.Stop(pid); }

}  // namespace platform::gui
