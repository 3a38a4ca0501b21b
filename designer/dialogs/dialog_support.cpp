/*
 * Shared helpers for the designer's dialogs: numbered messages, text fields with browse buttons,
 * the standard button row and placement. A click on a browse button passes through BrowseInto to a
 * Pick function, which calls the matching entry of one shared Pickers object. The help file name
 * is likewise a single shared value that callers can replace through the returned reference.
 */
#include "designer/dialogs/dialog_support.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>

#include "designer/dialogs/designer_messages.h"

namespace designer {

bool ShowDesignerMessage(platform::gui::Effects& effects, QWidget* owner, int number) {
  return platform::gui::NumberedMessage::Accepted(effects.ShowMessage(owner, DesignerMessage(number)));
}

int StoreAskingForReversedRange(platform::gui::Effects& effects, QWidget* owner,
                                const std::function<int(bool)>& store) {
  // A result of 0 means stored; another value is a message number. 670 is put as a question first:
  // declining returns 670 with no further message, accepting calls store again with true. A
  // failure of that second call is shown below like any other.
  int m = store(false);
  if (m == 670) {
    if (!ShowDesignerMessage(effects, owner, 670)) return m;
    m = store(true);
  }
  if (m != 0) ShowDesignerMessage(effects, owner, m);
  return m;
}

QString& DesignerHelpFile() {
  static QString file = QStringLiteral("TAVO.CHM");
  return file;
}

Pickers& DesignerPickers() {
  static Pickers pickers;
  return pickers;
}

bool PickFile(QWidget* owner, int kind, std::string* path) {
  // An unset picker gives false, the same answer as a cancelled choice, so callers need no
  // separate check.
  return DesignerPickers().file && DesignerPickers().file(owner, kind, path);
}
bool PickFolder(QWidget* owner, std::string* folder) {
  return DesignerPickers().folder && DesignerPickers().folder(owner, folder);
}
bool PickQueue(QWidget* owner, std::string* queue, const std::string& server) {
  return DesignerPickers().queue && DesignerPickers().queue(owner, server, queue);
}

void BrowseAnyFile(QPushButton* button, QLineEdit* field) {
  BrowseInto(button, field, [](QWidget* owner, std::string* path) { return PickFile(owner, 0, path); });
}

void BrowseQueue(QPushButton* button, QLineEdit* field) {
  BrowseInto(button, field, [](QWidget* owner, std::string* queue) { return PickQueue(owner, queue); });
}
bool PickComputer(QWidget* owner, std::string* computer, const char* title) {
  return DesignerPickers().computer && DesignerPickers().computer(owner, QString::fromUtf8(title), computer);
}

namespace {

// Keeps a "参照" button enabled exactly while its field is.
class FollowEnabled : public QObject {
 public:
  FollowEnabled(QLineEdit* field, QPushButton* button) : QObject(button), button_(button) {
    // The button is this object's parent, so the filter lives exactly as long as the button it
    // updates.
    field->installEventFilter(this);
    button_->setEnabled(field->isEnabled());
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt also sends this event when a parent widget is enabled or disabled, so the button follows
    // those changes too.
    if (event->type() == QEvent::EnabledChange) button_->setEnabled(static_cast<QWidget*>(watched)->isEnabled());
    // Returning false lets the field go on to handle the event itself.
    return false;
  }

 private:
  QPushButton* button_;
};

}  // namespace

QWidget* FieldWithBrowse(QWidget* parent, QLineEdit* field, QPushButton** button) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  auto* b = new QPushButton(QStringLiteral("参照"), box);
  // Adding the field to the layout makes it a child of box, whatever parent it was created with.
  row->addWidget(field, 1);
  row->addWidget(b);
  new FollowEnabled(field, b);
  if (button) *button = b;
  return box;
}

void BrowseInto(QPushButton* button, QLineEdit* field, std::function<bool(QWidget*, std::string*)> choose) {
  // The field is the connection's context, so the handler is dropped if the field is destroyed.
  // The choice works on a local copy of the text, and a cancelled one leaves the field as it was.
  QObject::connect(button, &QPushButton::clicked, field, [button, field, choose = std::move(choose)] {
    std::string text = FieldText(field);
    if (choose(button->window(), &text)) field->setText(platform::gui::FromCp932(text));
  });
}

QLineEdit* TextField(QWidget* parent, const std::string& cp932, int max) {
  auto* e = new QLineEdit(platform::gui::FromCp932(cp932), parent);
  // The limit counts QString characters, not CP932 bytes, and also cuts an initial text that is
  // too long.
  e->setMaxLength(max);
  return e;
}

QDialogButtonBox* BoxDialogButtons(QDialog* dialog, platform::gui::Effects& effects) {
  auto* buttons =
      new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, dialog);
  buttons->button(QDialogButtonBox::Help)->setText(QStringLiteral("ﾍﾙﾌﾟ"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // The lambda holds effects by reference, so that object must outlive the dialog. The help file
  // name is read at each request, so a later change still takes effect.
  QObject::connect(buttons, &QDialogButtonBox::helpRequested, dialog,
                   [&effects] { effects.OpenHelp({DesignerHelpFile(), 13342}); });
  return buttons;
}

void PlaceSmallDialog(QDialog& dialog) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect s = screen->availableGeometry();
  QSize d = dialog.sizeHint();
  // Rounds the centred position to the nearest multiple of 8: width 1920 and dialog 500 give 710,
  // then 714 / 8 = 89, so 712. A dialog wider than the screen gives a negative value, which the
  // move raises to 0.
  int left = ((s.width() - d.width()) / 2 + 4) / 8 * 8;
  dialog.move(std::max(0, left), std::max(0, (s.height() - d.height()) / 2));
}

}  // namespace designer
