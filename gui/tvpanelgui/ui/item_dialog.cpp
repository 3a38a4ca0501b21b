/*
 * Shows one menu item in a form of widgets, keeps a working copy of it in step with what the user
 * does, and checks it when OK is pressed. The form is built and connected first, then filled from
 * the item, so ticking a box while filling already runs the handlers. Leaving a field and taking a
 * name from a picker end in the same kind of handler, which compares the text with the value last
 * seen and refreshes what depends on it: caption, folder, icon list or watch options. The item
 * holds CP932 bytes and the widgets hold Unicode, so text is converted at each crossing. Nothing
 * is written back to the caller: it reads the item after OK, or the delete flag after a rejected
 * dialog.
 */
#include "gui/tvpanelgui/ui/item_dialog.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "gui/tvpanelgui/core/images.h"
#include "gui/tvpanelgui/core/item_form.h"
#include "gui/tvpanelgui/ui/grid_view.h"
#include "gui/tvpanelgui/ui/panel_messages.h"
#include "gui/tvpanelgui/ui/select_on_focus.h"
#include "libs/common/menufile/icon_image.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace panel {

namespace gui = platform::gui;

namespace {

QString Q(const std::string& cp932) { return gui::FromCp932(cp932); }
std::string S(const QLineEdit* e) { return gui::ToCp932(e->text()); }

// An empty image and one that cannot be decoded both give the default icon, so callers may pass
// whatever they have without checking it first.
QIcon IconOf(const std::string& image) {
  Pixels px;
  if (image.empty() || !DecodeIconImage(image, 32, &px)) return QIcon(QPixmap::fromImage(GridView::DefaultIcon()));
  QImage img(reinterpret_cast<const uchar*>(px.argb.data()), px.width, px.height, QImage::Format_ARGB32);
  // The QImage only borrows the pixels of px, which is gone when the function returns; the copy
  // owns its own.
  return QIcon(QPixmap::fromImage(img.copy()));
}

}  // namespace

// The effects and the pickers are kept by address, not copied, so both must outlive the dialog.
ItemDialog::ItemDialog(gui::Effects& effects, platform::gui::Pickers& pickers, const ItemDialogSetup& setup,
                       const menufile::MenuItem& item, QWidget* parent)
    : QDialog(parent), effects_(effects), pickers_(&pickers), setup_(setup), item_(item) {
  setWindowTitle("業務アイコン登録");
  // Build must come before Fill, which writes straight into the widgets and relies on the
  // connections being there.
  Build();
  Fill();
  // Opened at the screen's centre (its left edge on a multiple of 8).
  gui::CenterOnScreen(this);
}

void ItemDialog::Build() {
  auto* grid = new QGridLayout;
  int row = 0;
  // Makes one labelled row and moves on to the next, so the order of the calls is the order on the
  // screen. The limit counts CP932 bytes, not characters: a limit of 80 is used up by 40
  // double-byte characters.
  auto edit = [&](const char* label, int limit, QPushButton** pick) {
    auto* e = new QLineEdit;
    e->setValidator(new gui::Cp932ByteLimit(limit, e));  // what the record stores: bytes
    grid->addWidget(new QLabel(QString::fromUtf8(label)), row, 0);
    grid->addWidget(e, row, 1);
    if (pick) {
      *pick = new QPushButton("参照");
      grid->addWidget(*pick, row, 2);
    }
    ++row;
    return e;
  };
  form_.caption = edit("業務名(&T)：", 80, nullptr);
  form_.program = edit("ｼﾞｮﾌﾞ名(&J)：", 255, &form_.pick_program);
  form_.parameters = edit("ﾊﾟﾗﾒｰﾀ(&P)：", 255, nullptr);
  form_.folder = edit("実行ﾃﾞｨﾚｸﾄﾘ(&D)：", 255, &form_.pick_folder);
  form_.queue = edit("ｼﾞｮﾌﾞｷｭｰ名(&A)：", 15, &form_.pick_queue);
  form_.description = edit("ｼﾞｮﾌﾞ説明(&C)：", 80, nullptr);
  form_.icon_file = edit("ｱｲｺﾝﾌｧｲﾙ名(&F)：", 255, &form_.pick_icon);
  for (QLineEdit* e :
       {form_.caption, form_.program, form_.parameters, form_.folder, form_.queue, form_.description, form_.icon_file})
    SelectOnFocus::On(e);

  // The rest in the order of the form: priority, the watch boxes, the
  // icon, the watch options, the start method, the buttons.
  form_.priority = new QComboBox;
  // The position in the list is the stored value, 0 to 3: ReadTexts saves the index as it is.
  // Reordering the entries would change the meaning of stored items.
  form_.priority->addItems({"REALTIME", "HIGH", "NORMAL", "IDLE"});
  grid->addWidget(new QLabel("優先順位(&R)："), row, 0);
  grid->addWidget(form_.priority, row++, 1);
  form_.watch = new QCheckBox("ｼﾞｮﾌﾞの監視(&L)：");
  form_.confirm = new QCheckBox("ｼﾞｮﾌﾞ起動確認(&E)：");
  grid->addWidget(form_.watch, row, 0);
  grid->addWidget(form_.confirm, row++, 1);
  form_.icon = new QComboBox;
  form_.icon->setIconSize(QSize(32, 32));
  // Lets eventFilter see the first press on the list and fill it before it opens.
  form_.icon->installEventFilter(this);
  grid->addWidget(new QLabel("ｱｲｺﾝ(&I)："), row, 0);
  grid->addWidget(form_.icon, row++, 1);

  auto* watch_box = new QGroupBox;
  auto* wg = new QGridLayout(watch_box);
  form_.output = new QCheckBox("標準出力の監視(&O)：");
  form_.output_file = new QLineEdit;
  form_.output_file->setValidator(new gui::Cp932ByteLimit(255, form_.output_file));
  form_.pick_output = new QPushButton("参照");
  form_.overwrite = new QRadioButton("上書き(&U)");
  form_.append = new QRadioButton("追加(&W)");
  wg->addWidget(form_.output, 0, 0);
  form_.output_file_label = new QLabel("ﾌｧｲﾙ名(&N)：");
  wg->addWidget(form_.output_file_label, 0, 1);
  wg->addWidget(form_.output_file, 0, 2);
  wg->addWidget(form_.pick_output, 0, 3);
  wg->addWidget(form_.overwrite, 1, 2);
  wg->addWidget(form_.append, 1, 3);
  form_.end_notice = new QCheckBox("ｼﾞｮﾌﾞ終了通知(&S)：");
  wg->addWidget(form_.end_notice, 2, 0);
  form_.time_limit = new QCheckBox("実行経過時間ﾀｲﾑｱｳﾄ(&K)：");
  form_.hours = new QLineEdit("0");
  form_.hours->setMaxLength(4);
  form_.minutes = new QLineEdit("0");
  form_.minutes->setMaxLength(2);
  auto* tl = new QHBoxLayout;
  tl->addWidget(form_.hours);
  form_.hours_label = new QLabel("時間");
  form_.minutes_label = new QLabel("分");
  tl->addWidget(form_.hours_label);
  tl->addWidget(form_.minutes);
  tl->addWidget(form_.minutes_label);
  form_.time_up = new QPushButton("▲");
  form_.time_down = new QPushButton("▼");
  for (QPushButton* b : {form_.time_up, form_.time_down}) {
    b->setFixedWidth(24);
    // The arrows never take the focus, so the hours or minutes field keeps it while it is being
    // stepped.
    b->setFocusPolicy(Qt::NoFocus);
    tl->addWidget(b);
  }
  form_.hours->installEventFilter(this);
  form_.minutes->installEventFilter(this);
  wg->addWidget(form_.time_limit, 3, 0);
  wg->addLayout(tl, 3, 2, 1, 2);
  grid->addWidget(watch_box, row++, 0, 1, 3);
  form_.start_method = new QComboBox;
  // Here too the index, 0 to 2, is what gets stored.
  form_.start_method->addItems({"指定なし", "ｻｰﾋﾞｽｱｶｳﾝﾄで起動", "ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動"});
  grid->addWidget(new QLabel("ｼﾞｮﾌﾞ起動方式(&X)："), row, 0);
  grid->addWidget(form_.start_method, row++, 1);

  auto* buttons = new QHBoxLayout;
  form_.ok = new QPushButton("OK");
  form_.cancel = new QPushButton("ｷｬﾝｾﾙ");
  form_.remove = new QPushButton("削除");
  form_.help = new QPushButton("ﾍﾙﾌﾟ");
  for (QPushButton* b : {form_.ok, form_.cancel, form_.remove, form_.help}) buttons->addWidget(b);
  form_.ok->setDefault(true);
  grid->addLayout(buttons, row++, 0, 1, 3);
  setLayout(grid);

  connect(form_.ok, &QPushButton::clicked, this, [this] { Ok(); });
  connect(form_.cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(form_.remove, &QPushButton::clicked, this, [this] { Delete(); });
  connect(form_.help, &QPushButton::clicked, this, [this] {
    effects_.OpenHelp({PanelHelpFile(), setup_.existing ? 14327 : 14326});
  });
  // Right button on the focused parameters field: a file from a list goes
  // in at the caret (option ParaFile).
  form_.parameters->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(form_.parameters, &QWidget::customContextMenuRequested, this, [this] {
    if (setup_.para_file && form_.parameters->hasFocus()) InsertParameterFile();
  });
  // editingFinished comes from leaving the field or pressing Return, not from setText. That is why
  // the picker handlers below call the matching method themselves after setting the text.
  connect(form_.program, &QLineEdit::editingFinished, this, [this] { ProgramChanged(); });
  connect(form_.queue, &QLineEdit::editingFinished, this, [this] { QueueChanged(); });
  connect(form_.icon_file, &QLineEdit::editingFinished, this, [this] { IconFileChanged(); });
  connect(form_.pick_program, &QPushButton::clicked, this, [this] {
    const std::string f = PickFile(*pickers_, this, 'E', S(form_.program));
    if (f.empty()) return;
    form_.program->setText(Q(f));
    ProgramChanged(true);
  });
  connect(form_.pick_folder, &QPushButton::clicked, this, [this] {
    std::string f = PickFolder(*pickers_, this, S(form_.folder));
    if (!f.empty()) form_.folder->setText(Q(f));
  });
  connect(form_.pick_queue, &QPushButton::clicked, this, [this] {
    // Without a target server there is no queue list to offer, and the button does nothing.
    if (setup_.server.empty()) return;
    const std::string q = PickQueue(*pickers_, this, setup_.server, setup_.home_server, S(form_.queue));
    if (q.empty()) return;
    form_.queue->setText(Q(q));
    QueueChanged();
  });
  connect(form_.pick_icon, &QPushButton::clicked, this, [this] {
    const std::string f = PickFile(*pickers_, this, 'I', S(form_.icon_file));
    if (f.empty()) return;
    form_.icon_file->setText(Q(f));
    // Not IconFileChanged: choosing the same file again must still rebuild the list, and it keeps
    // the icon selected.
    IconFileChosen();
  });
  connect(form_.pick_output, &QPushButton::clicked, this, [this] {
    const std::string f = PickFile(*pickers_, this, 'O', S(form_.output_file));
    if (!f.empty()) form_.output_file->setText(Q(f));
  });
  // Switching watching off also clears the three options that depend on it, so switching it on
  // again starts with them unticked.
  connect(form_.watch, &QCheckBox::toggled, this, [this](bool on) {
    item_.watch = on ? 1 : 0;
    if (!on) {
      form_.output->setChecked(false);
      form_.end_notice->setChecked(false);
      form_.time_limit->setChecked(false);
    }
    WatchOptions();
  });
  connect(form_.output, &QCheckBox::toggled, this, [this] { WatchOptions(); });
  connect(form_.time_limit, &QCheckBox::toggled, this, [this] { WatchOptions(); });
  connect(form_.overwrite, &QRadioButton::clicked, this,
          [this] { form_.append->setChecked(!form_.overwrite->isChecked()); });
  connect(form_.append, &QRadioButton::clicked, this,
          [this] { form_.overwrite->setChecked(!form_.append->isChecked()); });
  connect(form_.time_up, &QPushButton::clicked, this, [this] { TimeStep(1); });
  connect(form_.time_down, &QPushButton::clicked, this, [this] { TimeStep(-1); });
  // textEdited reports only the user's typing, so the setText here does not call the handler
  // again. The text is replaced only when it differs from the plain number, because setText moves
  // the caret to the end.
  connect(form_.hours, &QLineEdit::textEdited, this, [this](const QString& t) {
    const int h = HoursField(t.toStdString());
    if (QString::number(h) != t) form_.hours->setText(QString::number(h));
  });
  connect(form_.minutes, &QLineEdit::textEdited, this, [this](const QString& t) {
    const int m = MinutesField(t.toStdString());
    if (QString::number(m) != t) form_.minutes->setText(QString::number(m));
  });
}

// Loads the form from the item, or from fixed starting values when adding. It also sets the
// previous values against which the change handlers compare.
void ItemDialog::Fill() {
  if (setup_.existing) {
    RepairForDialog(item_);
  } else {
    // When adding, the item passed to the constructor is dropped. The 2 in end_notice and
    // output_flags leaves bit 1 clear, so both boxes start unticked, and selects overwriting for
    // the output file.
    item_ = menufile::MenuItem{};
    item_.watch = 1;
    item_.end_notice = 2;
    item_.output_flags = 2;
  }
  form_.caption->setText(Q(item_.caption));
  form_.program->setText(Q(item_.program));
  form_.parameters->setText(Q(item_.parameters));
  form_.folder->setText(Q(item_.folder));
  form_.queue->setText(Q(item_.queue));
  form_.description->setText(Q(item_.description));
  form_.icon_file->setText(Q(item_.icon_file));
  form_.output_file->setText(Q(item_.output_file));
  // A stored priority above 3 shows no selection, and ReadTexts then saves 2, NORMAL, unless the
  // user picks one.
  form_.priority->setCurrentIndex(item_.priority <= 3 ? item_.priority : -1);
  // A start method above 2 is shown as the last entry and is therefore saved as 2 on OK.
  form_.start_method->setCurrentIndex(std::min(item_.start_method, 2));
  form_.remove->setEnabled(setup_.existing);
  form_.output->setChecked(item_.output_flags & 1);
  // The two buttons share a box and exclude each other, so with both bits set append, ticked last,
  // wins. With neither set, ReadTexts saves overwrite.
  form_.overwrite->setChecked((item_.output_flags & 2) != 0);
  form_.append->setChecked((item_.output_flags & 4) != 0);
  form_.end_notice->setChecked(item_.end_notice & 1);
  form_.time_limit->setChecked(item_.time_limit_on == 1);
  // The limit is stored in minutes: 135 shows as 2 hours 15 minutes, and ReadTexts joins them
  // again as 2 * 60 + 15.
  form_.hours->setText(QString::number(item_.time_limit / 60));
  form_.minutes->setText(QString::number(item_.time_limit % 60));
  // The box starts unticked and toggled fires only on a change. A stored 0 therefore does not run
  // the handler that would clear the options just filled in, which matters for an item with a
  // queue and watch 0.
  form_.watch->setChecked(item_.watch != 0);
  form_.confirm->setVisible(setup_.box_exec_check);
  form_.confirm->setChecked(item_.confirm_start == 1);
  previous_program_ = item_.program;
  previous_icon_file_ = item_.icon_file;
  previous_queue_ = item_.queue;
  // With a queue the watch box is hidden and keeps the stored value; only
  // a change of the queue turns watching on.
  form_.watch->setVisible(item_.queue.empty());
  WatchOptions();
  BuildIconList();
}

// Enables the options in two steps: a queue or the watch box opens the three check boxes, and a
// ticked one opens its own fields. Disabling leaves ticks and texts alone, so it can be called at
// any time.
void ItemDialog::WatchOptions() {
  const bool queue = !form_.queue->text().isEmpty();
  const bool on = queue || form_.watch->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{form_.output, form_.end_notice, form_.time_limit})
    w->setEnabled(on);
  const bool out = on && form_.output->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{form_.output_file_label, form_.output_file, form_.pick_output,
                                                    form_.overwrite, form_.append})
    w->setEnabled(out);
  const bool time = on && form_.time_limit->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{form_.hours, form_.hours_label, form_.minutes, form_.minutes_label,
                                                    form_.time_up, form_.time_down})
    w->setEnabled(time);
}

// Runs when the field is left, after the queue picker, and again from ReadTexts. A new queue hides
// the watch box and turns watching on.
void ItemDialog::QueueChanged() {
  const std::string q = S(form_.queue);
  if (q == previous_queue_) return;  // left as it was: nothing changes
  if (!q.empty()) {
    form_.watch->setVisible(false);
    form_.watch->setChecked(true);
    // Set directly as well, because setChecked emits nothing when the box is already ticked. An
    // item opened with watch 0 and a ticked box would otherwise depend on the signal.
    item_.watch = 1;
  } else {
    // Removing the queue brings the box back ticked: an item stored with a queue and watch 0 ends
    // up with watch 1 unless the user unticks it.
    form_.watch->setVisible(true);
    if (!previous_queue_.empty()) {
      form_.watch->setEnabled(true);
      form_.watch->setChecked(true);
      item_.watch = 1;
    }
  }
  previous_queue_ = q;
  WatchOptions();
}

// Reads its source and index from item_, not from the widgets, so callers must update
// item_.icon_file, item_.program and item_.icon_index first.
void ItemDialog::BuildIconList() {
  // The quick list: the chosen icon alone; the file's other icons are made
  // when the user opens the list.
  form_.icon->clear();
  // The next press on the list then reads the icons of the new source.
  list_filled_ = false;
  std::string image;
  const int index = std::atoi(item_.icon_index.c_str());
  if (!IconImageFor(item_, index, &image)) image.clear();
  // When the source yields no icon, the picture stored with the item is shown instead.
  if (image.empty()) image = item_.image;
  // The entry carries the icon's index as its data because its position says nothing here: icon 5
  // alone in the list sits at position 0. FillIconList and Ok read the data, not the position.
  form_.icon->addItem(IconOf(image), QString(), index);
}

void ItemDialog::FillIconList() {
  if (list_filled_) return;
  list_filled_ = true;
  // Must be read before clear(), which discards the entry together with its data.
  const int chosen = form_.icon->currentData().toInt();
  const std::string source = SystemFile(item_.icon_file.empty() ? item_.program : item_.icon_file);
  const int n = source.empty() ? 0 : std::min(menufile::CountIcons(source), menufile::kMaxIcons);
  // With one icon or none, the single entry made by BuildIconList stays as it is.
  if (n <= 1) return;
  // Every path from here must reach restoreOverrideCursor, or the whole application keeps the wait
  // cursor.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  form_.icon->clear();
  for (int i = 0; i < n; ++i) {
    std::string image;
    menufile::ExtractIcon(source, i, &image);
    // An entry is added even when no image came out, shown with the default icon, so position i
    // stays icon i. The selection below depends on that.
    form_.icon->addItem(IconOf(image), QString(), i);
  }
  form_.icon->setCurrentIndex(chosen < n ? chosen : 0);
  QApplication::restoreOverrideCursor();
}

// Takes over a new program name. The icon follows the program only while no icon file is named,
// and restarts at index 0. An empty caption is filled in, but one the user typed is kept.
void ItemDialog::ProgramChanged(bool from_picker) {
  const std::string program = S(form_.program);
  item_.program = program;
  if (program.empty()) {
    // Nothing left to take an icon from: the list empties.
    if (form_.icon_file->text().isEmpty()) form_.icon->clear();
    return;
  }
  if (form_.icon_file->text().isEmpty() && !platform::EqualsNoCase(program, previous_program_)) {
    item_.icon_index = "0";
    item_.icon_file.clear();
    BuildIconList();
  }
  if (form_.caption->text().isEmpty()) form_.caption->setText(Q(CaptionFromProgram(program)));
  // Only a picked program replaces the folder; a typed name leaves the user's folder untouched.
  if (from_picker) form_.folder->setText(Q(FolderFromProgram(program)));
  previous_program_ = program;
}

void ItemDialog::IconFileChanged() {
  const std::string f = S(form_.icon_file);
  item_.icon_file = f;
  if (f.empty()) {
    // Cleared: the icon comes from the program again, or from nowhere.
    if (!previous_icon_file_.empty()) {
      item_.icon_index = "0";
      if (!form_.program->text().isEmpty()) BuildIconList();
      else form_.icon->clear();
    }
  } else if (f != previous_icon_file_ && ::access(SystemFile(f).c_str(), R_OK) == 0) {
    // A name that leads nowhere keeps the icon chosen; OK refuses it.
    item_.icon_index = "0";
    BuildIconList();
  }
  previous_icon_file_ = f;
}

void ItemDialog::IconFileChosen() {
  const std::string f = S(form_.icon_file);
  item_.icon_file = f;
  // For the same file the index comes from the list, where the user may have chosen another icon
  // since. It must be read before BuildIconList clears the list; an empty list gives 0.
  if (f != previous_icon_file_) item_.icon_index = "0";
  else item_.icon_index = std::to_string(std::max(form_.icon->currentData().toInt(), 0));
  BuildIconList();
  previous_icon_file_ = f;
}

// Fills the icon list before the press reaches the combo box, so it opens complete, and notes
// which time field had the focus last. Events are passed on, never swallowed.
bool ItemDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_.icon && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress))
    FillIconList();
  if (event->type() == QEvent::FocusIn) {
    if (watched == form_.hours) updown_on_minutes_ = false;
    if (watched == form_.minutes) updown_on_minutes_ = true;
  }
  return QDialog::eventFilter(watched, event);
}

// Steps the field last focused, or the minutes if neither has been. UpDownStep gets both values
// because it returns both.
void ItemDialog::TimeStep(int delta) {
  TimeFields t{HoursField(form_.hours->text().toStdString()), MinutesField(form_.minutes->text().toStdString())};
  t = UpDownStep(t, updown_on_minutes_, delta);
  form_.hours->setText(QString::number(t.hours));
  form_.minutes->setText(QString::number(t.minutes));
}

void ItemDialog::InsertParameterFile() {
  const QString q = form_.parameters->text();
  // A selection is replaced: with "cd" selected in "abcdef", caret is 2 and end is 4, so "ab" and
  // "ef" stay around the name. Without one, both are the cursor position.
  const int caret =
      form_.parameters->hasSelectedText() ? form_.parameters->selectionStart() : form_.parameters->cursorPosition();
  const int end = form_.parameters->hasSelectedText() ? caret + form_.parameters->selectedText().size() : caret;
  const std::string chosen = PickFile(*pickers_, this, 'A', std::string());
  if (chosen.empty()) return;
  std::string left, right;
  if (!gui::ToCp932Exact(q.left(caret), &left) || !gui::ToCp932Exact(q.mid(end), &right)) {
    // Kept as typed for OK to refuse, not turned into look-alikes.
    form_.parameters->setText(q.left(caret) + Q(chosen) + q.mid(end));
    return;
  }
  const std::string joined = left + chosen + right;
  // setText is not held back by the validator, so the length is cut here, from the end. With 200
  // bytes before the caret, a 40-byte name and 30 bytes after it, at most 15 of those 30 remain.
  form_.parameters->setText(Q(std::string(platform::CutToBytes(joined, 255))));
}

// Copies the whole form into item_ except the icon index and image, which Ok settles after its
// checks.
void ItemDialog::ReadTexts() {
  QueueChanged();  // a queue typed and OK pressed at once counts as changed
  item_.caption = S(form_.caption);
  item_.program = S(form_.program);
  item_.parameters = S(form_.parameters);
  item_.folder = S(form_.folder);
  item_.queue = S(form_.queue);
  item_.description = S(form_.description);
  item_.icon_file = S(form_.icon_file);
  item_.output_file = S(form_.output_file);
  item_.priority = form_.priority->currentIndex() < 0 ? 2 : form_.priority->currentIndex();
  item_.start_method = std::max(form_.start_method->currentIndex(), 0);
  // With a queue the box is hidden: the value stays what it was, or 1 once
  // the queue was changed.
  if (item_.queue.empty()) item_.watch = form_.watch->isChecked() ? 1 : 0;
  if (setup_.box_exec_check) item_.confirm_start = form_.confirm->isChecked() ? 1 : 0;
  // Bit 1 is the watching itself, 2 overwrite, 4 append: ticked with append gives 5, unticked with
  // overwrite gives 2. The mode is kept even while watching is off.
  item_.output_flags = (form_.output->isChecked() ? 1 : 0) | (form_.append->isChecked() ? 4 : 2);
  // The box controls only bit 1; bits 2 and 4 have no widget here and are carried over, with 2
  // standing in when neither is set. A stored 5 that is unticked becomes 4, and a stored 1 left
  // ticked becomes 3.
  item_.end_notice = (form_.end_notice->isChecked() ? 1 : 0) | (item_.end_notice & 6 ? item_.end_notice & 6 : 2);
  item_.time_limit_on = form_.time_limit->isChecked() ? 1 : 0;
  item_.time_limit = static_cast<std::uint32_t>(HoursField(form_.hours->text().toStdString()) * 60 +
                                                MinutesField(form_.minutes->text().toStdString()));
}

// Each refusal returns with the dialog still open. By then item_ already holds the refused values,
// so it counts as a result only after accept().
void ItemDialog::Ok() {
  ReadTexts();
  // The job, its parameters and the paths reach the system as typed.
  const QString watched = form_.output->isChecked() ? form_.output_file->text() : QString();
  if (gui::RefuseUnfaithfulField(effects_, this, PanelMessages().Caption(),
                                 {{"ｼﾞｮﾌﾞ名", form_.program->text()},
                                  {"ﾊﾟﾗﾒｰﾀ", form_.parameters->text()},
                                  {"実行ﾃﾞｨﾚｸﾄﾘ", form_.folder->text()},
                                  {"ｱｲｺﾝﾌｧｲﾙ名", form_.icon_file->text()},
                                  {"ﾌｧｲﾙ名", watched}}))
    return;
  // The result is the number of the message to show, 0 when the item is acceptable. 153 also sends
  // the user back to the program field.
  const int check = CheckItemForOk(item_);
  if (check != 0) {
    effects_.ShowMessage(this, PanelMessage(check, gui::MessageKind::Warning));
    if (check == 153) {
      form_.program->setFocus();
      form_.program->selectAll();
    }
    return;
  }
  if (item_.caption.empty()) {
    item_.caption = CaptionFromProgram(item_.program);
    form_.caption->setText(Q(item_.caption));
  }
  const int index = std::max(form_.icon->currentData().toInt(), 0);
  item_.icon_index = std::to_string(index);
  std::string image;
  // A missing icon only warns; the item is still accepted.
  if (!IconImageFor(item_, index, &image)) effects_.ShowMessage(this, PanelMessage(51, gui::MessageKind::Warning));
  // A source that is not on this machine (another one's path) keeps the
  // image the item was stored with.
  const std::string source = SystemFile(item_.icon_file.empty() ? item_.program : item_.icon_file);
  // An empty image is stored only if the source can be read and simply yields no such icon, which
  // drops the old picture.
  if (!image.empty() || ::access(source.c_str(), R_OK) == 0) item_.image = image;
  accept();
}

// Removes nothing itself. After a confirmation it sets the flag and closes as rejected, so a
// caller must look at deleteRequested() before treating the rejection as a cancel.
void ItemDialog::Delete() {
  const auto a = effects_.ShowMessage(this, PanelMessage(652, gui::MessageKind::Question));
  if (!gui::NumberedMessage::Accepted(a)) {
    // The parent is called by method name, so this dialog need not know its class; without a
    // parent the status text is skipped.
    if (auto* w = parentWidget()) QMetaObject::invokeMethod(w, "statusText", Q_ARG(QString, StatusText(3000)));
    return;
  }
  if (auto* w = parentWidget()) QMetaObject::invokeMethod(w, "statusText", Q_ARG(QString, StatusText(3001)));
  // Set before reject(), so that whatever runs on closing already finds it.
  delete_requested_ = true;
  reject();
}

}  // namespace panel
