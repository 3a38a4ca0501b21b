/*
 * Shared helpers of the designer's dialogs: numbered messages, file and name pickers, text fields
 * limited in CP932 bytes, up-down controls, the button row and the placing of the window. A browse
 * button runs a Pick function, which finds the pickers by walking up from the given window to the
 * widget that carries them and changes the text only when a choice was made. Fields and their
 * companions are tied together by event filters and signals owned by the widgets, so the dialogs
 * keep no extra state for them. Texts cross between Qt's Unicode and the record's CP932 at these
 * helpers.
 */
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <memory>

#include "gui/tvdesigner/core/box_forms.h"
#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "platform/gui/byte_limit.h"
#include "platform/text/text.h"

namespace designer {

// One echo is shared by the whole program. Its show and status functions may be unset, so each is
// tested before it is called.
MessageEcho& DesignerMessageEcho() {
  static MessageEcho echo;
  return echo;
}

// Line ends are dropped, not replaced by a space: "A\r\nB" becomes "AB".
QString EchoTextOf(const platform::gui::NumberedMessage& message) {
  QString text = platform::gui::TextOf(message);
  text.remove(QLatin1Char('\r'));
  text.remove(QLatin1Char('\n'));
  return text;
}

// The echo goes out before the message box is shown. The result tells whether the user's answer
// counts as accepting, which matters for the question messages.
bool ShowDesignerMessage(platform::gui::Effects& effects, QWidget* owner, int number) {
  const platform::gui::NumberedMessage m = DesignerMessage(number);
  if (DesignerMessageEcho().show) DesignerMessageEcho().show(EchoTextOf(m));
  return platform::gui::NumberedMessage::Accepted(effects.ShowMessage(owner, m));
}

// store gets false first and returns 0 or a message number. Number 670 is asked as a question: on
// no, the status text 3004 is echoed and 670 is returned without a second message; on yes, store
// runs again with true. Any other number, from either run, is shown here, so callers only have to
// test for 0.
int StoreAskingForReversedRange(platform::gui::Effects& effects, QWidget* owner,
                                const std::function<int(bool)>& store) {
  int m = store(false);
  if (m == 670) {
    if (!ShowDesignerMessage(effects, owner, 670)) {
      if (DesignerMessageEcho().status) DesignerMessageEcho().status(DesignerStatusText(3004));
      return m;
    }
    m = store(true);
  }
  if (m != 0) ShowDesignerMessage(effects, owner, m);
  return m;
}

QString& DesignerHelpFile() {
  static QString file = QStringLiteral("TAVO.CHM");
  return file;
}

namespace {
constexpr char kPickersProperty[] = "tvdPickers";
}  // namespace

// The pointer is kept as a bare void* in a dynamic property. The window doesn't own the pickers,
// so they must live as long as dialogs can ask for them.
void SetDialogPickers(QWidget* window, platform::gui::Pickers* pickers) {
  window->setProperty(kPickersProperty, QVariant::fromValue(static_cast<void*>(pickers)));
}

// The nearest widget with the property wins, so a window can have other pickers than its parents.
// A null pointer set on purpose also ends the search, because the property is then still valid.
platform::gui::Pickers* DialogPickers(const QWidget* w) {
  for (; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(kPickersProperty);
    if (v.isValid()) return static_cast<platform::gui::Pickers*>(v.value<void*>());
  }
  return nullptr;
}

// A kind without a case of its own, such as the 0 that BrowseAnyFile passes, gets the plain
// caption and the all-files filter.
platform::gui::FileRequest OpenFileRequest(int kind) {
  platform::gui::FileRequest r;
  r.caption = "ファイル";
  const platform::gui::FileFilter all{"すべてのﾌｧｲﾙ (*.*)", "*"};
  switch (kind) {
    case 17:
      r.caption = "ジョブネットワークファイルを開く";
      r.filters = {{"ｼﾞｮﾌﾞﾈｯﾄﾌｧｲﾙ(*.jnt)", "*.jnt"}, all};
      break;
    case 20:
      r.caption = "ＣＳＶ形式の読み込み";
      r.filters = {{"CSVﾌｧｲﾙ(*.csv)", "*.csv"}, all};
      break;
    case 21: r.filters = {{"asxﾌｧｲﾙ(*.asx)", "*.asx"}, all}; break;
    case 22:
      r.caption = "ジョブ一覧";
      // Programs here seldom carry an extension: all files come first.
      r.filters = {{"すべてのﾌｧｲﾙ(*.*)", "*"},
                   {"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)", "*.com;*.exe;*.bat;*.cmd;*.jnt"}};
      break;
    case 34:
      r.caption = "アイコンファイル一覧";
      r.filters = {{"ｱｲｺﾝﾌｧｲﾙ(*.ico)", "*.ico"},
                   {"実行ﾌｧｲﾙ(*.com;*.exe;*.dll)", "*.com;*.exe;*.dll"},
                   {"すべてのﾌｧｲﾙ(*.*)", "*"}};
      break;
    default: r.filters = {all}; break;
  }
  return r;
}

namespace {

// Common end of every picker: no value means the user cancelled, and a result that is too long is
// refused with a message. In both cases *out keeps its old text.
bool Take(QWidget* owner, const std::optional<std::string>& chosen, std::string* out) {
  if (!chosen || RefuseLongPath(platform::gui::Effects::Process(), owner, *chosen)) return false;
  *out = *chosen;
  return true;
}

}  // namespace

// The size is counted in CP932 bytes, so a double-byte character counts twice. A text of exactly
// kWidthText bytes is already too long.
bool RefuseLongPath(platform::gui::Effects& effects, QWidget* owner, const std::string& path) {
  if (path.size() < jobnet::kWidthText) return false;
  effects.ShowMessage(
      owner, platform::gui::PlainMessage(
                 QString::fromUtf8(kMessageCaption),
                 QStringLiteral("パス名が長すぎます。255バイトまで指定できます。\n") + platform::gui::FromCp932(path),
                 platform::gui::MessageKind::Warning, platform::gui::Buttons::Ok));
  return true;
}

// *path is both where the picker starts and where the result goes. Without pickers on the window
// or its parents nothing is shown and the result is false.
bool PickFile(QWidget* owner, int kind, std::string* path) {
  platform::gui::Pickers* pickers = DialogPickers(owner);
  if (pickers == nullptr) return false;
  platform::gui::FileRequest r = OpenFileRequest(kind);
  r.owner = owner;
  r.start = *path;
  return Take(owner, pickers->OpenFile(r), path);
}
bool PickFolder(QWidget* owner, std::string* folder) {
  platform::gui::Pickers* pickers = DialogPickers(owner);
  return pickers && Take(owner, pickers->Folder({owner, "", *folder}), folder);
}
bool PickQueue(QWidget* owner, std::string* queue, const std::string& server) {
  platform::gui::Pickers* pickers = DialogPickers(owner);
  if (pickers == nullptr) return false;
  platform::gui::ItemRequest r;
  r.owner = owner;
  r.list = platform::gui::ItemList::kQueues;
  r.server = server;  // "" the working server: the program's pickers fill it in
  r.current = *queue;
  r.style = 4;
  return Take(owner, pickers->Item(r), queue);
}

void BrowseAnyFile(QPushButton* button, QLineEdit* field) {
  BrowseInto(button, field, [](QWidget* owner, std::string* path) { return PickFile(owner, 0, path); });
}

void BrowseQueue(QPushButton* button, QLineEdit* field) {
  BrowseInto(button, field, [](QWidget* owner, std::string* queue) { return PickQueue(owner, queue); });
}
bool PickComputer(QWidget* owner, std::string* computer, const char* title) {
  platform::gui::Pickers* pickers = DialogPickers(owner);
  if (pickers == nullptr) return false;
  platform::gui::ItemRequest r;
  r.owner = owner;
  r.list = platform::gui::ItemList::kComputers;  // the program's pickers list the known ones
  r.caption = title;
  r.current = *computer;
  return Take(owner, pickers->Item(r), computer);
}

namespace {

// Keeps a "参照" button (or an up-down control) enabled exactly while its
// field is.
class FollowEnabled : public QObject {
 public:
  // Being a child of the button, the filter goes away with it, and Qt then drops it from the
  // field. The state is copied once here because the filter sees only later changes.
  FollowEnabled(QLineEdit* field, QWidget* button) : QObject(button), button_(button) {
    field->installEventFilter(this);
    button_->setEnabled(field->isEnabled());
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The event arrives after the change, so isEnabled already gives the new state; returning
    // false lets the field handle the event too.
    if (event->type() == QEvent::EnabledChange) button_->setEnabled(static_cast<QWidget*>(watched)->isEnabled());
    return false;
  }

 private:
  QWidget* button_;
};

}  // namespace

QLabel* FollowingLabel(const QString& text, QLineEdit* field, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  new FollowEnabled(field, label);
  return label;
}

// The layout makes the field a child of the new box, so the caller places the returned box and not
// the field. button may be null when the caller doesn't need it.
QWidget* FieldWithBrowse(QWidget* parent, QLineEdit* field, QPushButton** button) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  auto* b = new QPushButton(QStringLiteral("参照"), box);
  row->addWidget(field, 1);
  row->addWidget(b);
  new FollowEnabled(field, b);
  if (button) *button = b;
  return box;
}

// The chooser starts from the field's present text, and the field changes only when it returns
// true. It gets the button's window as owner, which is where the search for the pickers begins.
// With the field as context, the connection ends when the field is destroyed.
void BrowseInto(QPushButton* button, QLineEdit* field, std::function<bool(QWidget*, std::string*)> choose) {
  QObject::connect(button, &QPushButton::clicked, field, [button, field, choose = std::move(choose)] {
    std::string text = FieldText(field);
    if (choose(button->window(), &text)) field->setText(platform::gui::FromCp932(text));
  });
}

QLineEdit* TextField(QWidget* parent, const std::string& cp932, int max) {
  auto* e = new QLineEdit(platform::gui::FromCp932(cp932), parent);
  SetFieldLimit(e, max);
  return e;
}

void SetFieldLimit(QLineEdit* e, int max) {
  // The record keeps CP932 bytes: a double-byte character takes two of them.
  // A character never takes fewer than one, so the character limit stays too.
  if (auto* limit = dynamic_cast<platform::gui::Cp932ByteLimit*>(const_cast<QValidator*>(e->validator()))) {
    // An existing validator is changed in place. setValidator doesn't delete the old one, so a new
    // one at each change of limit would pile up on the field.
    limit->limit = max;
  } else {
    e->setValidator(new platform::gui::Cp932ByteLimit(max, e));
  }
  e->setMaxLength(max);
}

// Unlike TextField, this field has no validator and no maximum length; the limit is kept by
// undoing edits. Text set by the program may therefore be longer, and the user can still shorten
// it.
QLineEdit* TypedTextField(QWidget* parent, int max) {
  auto* e = new QLineEdit(parent);
  auto last = std::make_shared<QString>();
  // The field's own text, not the signal's: an edit undone below is still
  // announced after the undoing.
  QObject::connect(e, &QLineEdit::textChanged, e, [e, last] { *last = e->text(); });
  // An edit that makes the text longer than the limit, and longer than
  // it was, is undone.
  QObject::connect(e, &QLineEdit::textEdited, e, [e, last, max](const QString& t) {
    // textEdited is sent before textChanged, so last still holds the text from before this edit.
    // With a limit of 4, typing x after the b of "abcd" gives "abxcd" with the cursor at 3; the
    // growth of 1 is taken off and the cursor returns to 2.
    if (platform::gui::ToCp932(t).size() > static_cast<std::size_t>(max) && t.size() > last->size()) {
      const int at = std::max(0, e->cursorPosition() - static_cast<int>(t.size() - last->size()));
      const QSignalBlocker block(e);
      e->setText(*last);
      e->setCursorPosition(at);
    }
  });
  return e;
}

// The same undoing for a multi-line field, which has no signal for user edits alone. A text
// already too long at the start is kept as last and can be shortened step by step.
void LimitPlainText(QPlainTextEdit* e, int max) {
  auto last = std::make_shared<QString>(e->toPlainText());
  // An edit that makes the text longer than the limit, and longer than it
  // was, is undone, the cursor where the edit began.
  QObject::connect(e, &QPlainTextEdit::textChanged, e, [e, last, max] {
    const QString t = e->toPlainText();
    if (platform::gui::ToCp932(t).size() > static_cast<std::size_t>(max) && t.size() > last->size()) {
      const int at = std::max(0, e->textCursor().position() - static_cast<int>(t.size() - last->size()));
      // Without the block, setPlainText would send textChanged and enter this function again.
      const QSignalBlocker block(e);
      e->setPlainText(*last);
      // setPlainText puts the cursor at the start of the text, so it has to be moved back, and not
      // beyond the end of the restored text.
      QTextCursor c = e->textCursor();
      c.setPosition(std::min(at, static_cast<int>(last->size())));
      e->setTextCursor(c);
      return;
    }
    *last = t;
  });
}

// Replaces the selection with the picked path, or inserts it at the cursor. With "a XX b" and XX
// selected, start is 2 and end is 4, and picking C:\f gives "a C:\f b". The positions are taken
// before the picker opens.
void InsertPickedFile(QLineEdit* field) {
  const QString text = field->text();
  const int start = field->hasSelectedText() ? field->selectionStart() : field->cursorPosition();
  const int end = field->hasSelectedText() ? field->selectionEnd() : start;
  std::string path = " ";
  if (!PickFile(field->window(), 0, &path)) return;
  std::string left, right;
  if (!platform::gui::ToCp932Exact(text.left(start), &left) || !platform::gui::ToCp932Exact(text.mid(end), &right)) {
    // Kept as typed for OK to refuse, not turned into look-alikes.
    field->setText(text.left(start) + platform::gui::FromCp932(path) + text.mid(end));
    return;
  }
  std::string joined = left + path + right;
  // The joined text is cut to one byte less than kWidthText, so a long path can push out the end
  // of what stood behind it.
  field->setText(platform::gui::FromCp932(std::string(platform::CutToBytes(joined, jobnet::kWidthText - 1))));
}

// The custom policy replaces Qt's own edit menu with the file picker. The request is ignored while
// the field doesn't have the focus.
void InsertFileOnRightButton(QLineEdit* field) {
  field->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(field, &QLineEdit::customContextMenuRequested, field, [field] {
    if (field->hasFocus()) InsertPickedFile(field);
  });
}

// accept is virtual, so the OK button reaches the dialog's own override with its checks. effects
// is captured by reference for the help button and must outlive the dialog.
QDialogButtonBox* BoxDialogButtons(QDialog* dialog, platform::gui::Effects& effects) {
  auto* buttons =
      new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, dialog);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  buttons->button(QDialogButtonBox::Help)->setText(QStringLiteral("ﾍﾙﾌﾟ"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  QObject::connect(buttons, &QDialogButtonBox::helpRequested, dialog, [&effects] {
    effects.OpenHelp({DesignerHelpFile(), 13342});
  });
  return buttons;
}

namespace {

// The Up and Down keys of a field step its up-down control.
class StepKeys : public QObject {
 public:
  StepKeys(QObject* parent, std::function<void(QObject*, int)> step) : QObject(parent), step_(std::move(step)) {}
  // step gets the field and 1 or -1 for a key, or 0 when the field merely gets the focus. The
  // arrow keys are swallowed, while the focus event goes on to the field.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Up || key == Qt::Key_Down) {
        step_(watched, key == Qt::Key_Up ? 1 : -1);
        return true;
      }
    }
    if (event->type() == QEvent::FocusIn) step_(watched, 0);
    return false;
  }

 private:
  std::function<void(QObject*, int)> step_;
};

}  // namespace

// Each button keeps its own copy of step and calls it with 1 or -1, repeatedly while it is held
// down.
QWidget* UpDownControl(QWidget* parent, std::function<void(int)> step) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("upDown"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (int delta : {1, -1}) {
    auto* b = new QToolButton(box);
    b->setArrowType(delta > 0 ? Qt::UpArrow : Qt::DownArrow);
    b->setObjectName(delta > 0 ? QStringLiteral("up") : QStringLiteral("down"));
    b->setAutoRepeat(true);
    b->setFixedSize(16, 11);
    // The buttons must not take the focus, so the field being edited keeps it while they are
    // clicked.
    b->setFocusPolicy(Qt::NoFocus);
    column->addWidget(b);
    QObject::connect(b, &QToolButton::clicked, box, [step, delta] { step(delta); });
  }
  return box;
}

QWidget* TimeLimitUpDown(QWidget* parent, QLineEdit* hours, QLineEdit* minutes) {
  // Which field the control serves: the one that had the focus last.
  auto minutesServed = std::make_shared<bool>(true);
  auto step = [hours, minutes, minutesServed](int delta) {
    std::string h = hours->text().toStdString(), m = minutes->text().toStdString();
    StepTimeLimit(&h, &m, *minutesServed, delta);
    hours->setText(QString::fromStdString(h));
    minutes->setText(QString::fromStdString(m));
  };
  QWidget* control = UpDownControl(parent, step);
  // The served field is noted before the step, so a key works on the field it was pressed in. A
  // delta of 0 only notes the field and changes no text.
  auto* keys = new StepKeys(control, [hours, minutesServed, step](QObject* field, int delta) {
    *minutesServed = field != hours;
    if (delta != 0) step(delta);
  });
  hours->installEventFilter(keys);
  minutes->installEventFilter(keys);
  // The control is enabled with the minutes field alone; the state of the hours field has no
  // influence.
  new FollowEnabled(minutes, control);
  // An emptied or wrong time field becomes 1 at once.
  for (QLineEdit* t : {hours, minutes}) {
    // An empty text, letters or a number too large for an unsigned int fail here, while 0 passes.
    // textEdited isn't sent for setText, so the correction doesn't call itself.
    QObject::connect(t, &QLineEdit::textEdited, t, [t](const QString& s) {
      bool ok = false;
      s.toUInt(&ok);
      if (!ok) t->setText(QStringLiteral("1"));
    });
  }
  return control;
}

// Only the minutes field moves into the new box next to the control. The hours field stays where
// the caller put it, though the control steps it too.
QWidget* TimeLimitMinutesBox(QWidget* parent, QLineEdit* hours, QLineEdit* minutes) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(minutes);
  row->addWidget(TimeLimitUpDown(box, hours, minutes));
  return box;
}

void PlaceSmallDialog(QDialog& dialog) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect s = screen->availableGeometry();
  QSize d = dialog.sizeHint();
  // Centred, then rounded to the nearest multiple of 8. For a width of 1920 and a dialog of 401,
  // half the rest is 759; adding 4 gives 763, and dividing and multiplying by 8 gives 760.
  int left = ((s.width() - d.width()) / 2 + 4) / 8 * 8;
  // A dialog larger than the screen would get a negative position; it is placed at 0 so that its
  // top left corner stays visible.
  dialog.move(std::max(0, left), std::max(0, (s.height() - d.height()) / 2));
}

}  // namespace designer
