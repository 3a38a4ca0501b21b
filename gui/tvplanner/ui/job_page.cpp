/*
 * Builds the input fields of one job and converts between them and a SheetJob. Build creates the
 * widgets and must run first; Wire then connects the reference buttons and stores the server name,
 * which Set and Get use for an empty queue. Set loads a job and Get reads one back with its
 * defaults filled in. Follow greys the output and time-out fields by their check boxes, after Set,
 * after a toggle and when read-only mode ends.
 */
#include "gui/tvplanner/ui/job_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace planner {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// A label whose mnemonic goes to the field.
QLabel* For(const char* text, QWidget* field, QWidget* w) {
  auto* l = new QLabel(text, w);
  // Set by hand because QFormLayout makes the buddy itself only when the row's field is a widget,
  // not a layout such as WithPick's.
  l->setBuddy(field);
  return l;
}

QHBoxLayout* WithPick(QWidget* edit, QPushButton** pick, QWidget* w) {
  auto* row = new QHBoxLayout;
  row->addWidget(edit, 1);
  *pick = new QPushButton("参照", w);
  row->addWidget(*pick);
  return row;
}
}  // namespace

void JobFields::Build(QFormLayout* f, QWidget* w) {
  // Each field holds what its record stores, counted in CP932 bytes: a
  // 33rd byte of the business name cannot be typed or pasted.
  auto limited = [w](int bytes) {
    auto* e = new QLineEdit(w);
    // The field is the validator's parent, since QLineEdit does not take ownership of it. setText
    // is not validated, so code that sets a text must keep the limit itself.
    e->setValidator(new platform::gui::Cp932ByteLimit(bytes, e));
    return e;
  };
  title = limited(32);
  path = limited(255);
  parameters = limited(255);
  directory = limited(255);
  queue = limited(15);
  output = limited(255);
  title->setObjectName("title");
  queue->setObjectName("queue");
  path->setObjectName("job");
  parameters->setObjectName("parameters");
  directory->setObjectName("folder");
  output->setObjectName("output");
  priority = new QComboBox(w);
  // The order is the stored value: Set and Get use the index, from 0 for REALTIME to 3 for IDLE.
  priority->addItems({"REALTIME", "HIGH", "NORMAL", "IDLE"});
  watch = new QCheckBox("標準出力の監視(&O)：", w);
  overwrite = new QRadioButton("上書き", w);
  append = new QRadioButton("追加", w);
  auto* modes = new QButtonGroup(w);
  modes->addButton(overwrite);
  modes->addButton(append);
  use_timeout = new QCheckBox("実行経過時間ﾀｲﾑｱｳﾄ(&K)：", w);
  timeout = new TimeFields(TimeFields::kTimeOut, w);
  start = new QComboBox(w);
  start->addItems({"指定なし", "ｻｰﾋﾞｽｱｶｳﾝﾄで起動", "ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動"});
  f->addRow("業務名(&T)：", title);
  f->addRow(For("ｼﾞｮﾌﾞ名(&J)：", path, w), WithPick(path, &path_pick, w));
  f->addRow("ﾊﾟﾗﾒｰﾀ(&P)：", parameters);
  f->addRow(For("実行ﾃﾞｨﾚｸﾄﾘ(&D)：", directory, w), WithPick(directory, &directory_pick, w));
  f->addRow(For("ｼﾞｮﾌﾞｷｭｰ名(&A)：", queue, w), WithPick(queue, &queue_pick, w));
  priority_label = For("優先順位(&R)：", priority, w);
  f->addRow(priority_label, priority);
  f->addRow(watch);
  output_label = new QLabel("ﾌｧｲﾙ名", w);
  f->addRow(output_label, WithPick(output, &output_pick, w));
  auto* m = new QHBoxLayout;
  m->addWidget(overwrite);
  m->addWidget(append);
  m->addStretch();
  f->addRow("", m);
  f->addRow(use_timeout, timeout);
  start_label = For("ジョブ起動方式(&X)：", start, w);
  f->addRow(start_label, start);
  QObject::connect(watch, &QCheckBox::toggled, w, [this] { Follow(); });
  QObject::connect(use_timeout, &QCheckBox::toggled, w, [this] { Follow(); });
}

void JobFields::Follow() {
  // SetReadOnly disables the box, and a checked but disabled box must not enable the output fields
  // again.
  const bool on = watch->isEnabled() && watch->isChecked();
  for (QWidget* x : {static_cast<QWidget*>(output), static_cast<QWidget*>(output_pick),
                     static_cast<QWidget*>(overwrite), static_cast<QWidget*>(append)})
    x->setEnabled(on);
  // Its label follows the check alone, also where the page is looked at.
  output_label->setEnabled(watch->isChecked());
  timeout->setEnabled(use_timeout->isEnabled() && use_timeout->isChecked());
}

void JobFields::Set(const SheetJob& j) {
  title->setText(Q(j.title));
  path->setText(Q(j.path));
  parameters->setText(Q(j.parameters));
  directory->setText(Q(j.directory));
  // The server's name is cut to the queue field's 15 bytes: PLANNING-SERVER-01 gives
  // PLANNING-SERVER. Until Wire has run, server_ is null and an empty queue stays empty.
  queue->setText(Q(j.queue.empty() && server_ ? server_->substr(0, 15) : j.queue));
  output->setText(Q(j.output));
  // The mask keeps the index within the four entries: 6 becomes 2, NORMAL.
  priority->setCurrentIndex(j.priority & 3);
  watch->setChecked(j.watch_output);
  (j.append ? append : overwrite)->setChecked(true);
  // 0 hours 0 minutes stands for no time-out; 0 hours 30 minutes checks the box.
  use_timeout->setChecked(j.timeout_h != 0 || j.timeout_m != 0);
  timeout->SetTime(j.timeout_h, j.timeout_m);
  start->setCurrentIndex(std::max(0, std::min(2, j.start_mode)));
  // toggled fires only when a box changes state, so this call covers the case where neither did.
  Follow();
}

std::string JobFields::Unfaithful() const {
  // With the watch off an empty text is checked instead, so an unused file name cannot cause a
  // refusal.
  const QString watched = watch->isChecked() ? output->text() : QString();
  return S(platform::gui::UnfaithfulField({{"ｼﾞｮﾌﾞ名", path->text()},
                                           {"ﾊﾟﾗﾒｰﾀ", parameters->text()},
                                           {"実行ﾃﾞｨﾚｸﾄﾘ", directory->text()},
                                           {"ﾌｧｲﾙ名", watched}}));
}

SheetJob JobFields::Get() const {
  SheetJob j;
  j.title = S(title->text());
  j.path = S(path->text());
  DefaultBusinessName(&j);
  j.parameters = S(parameters->text());
  j.directory = S(directory->text());
  j.queue = S(queue->text());
  if (j.queue.empty() && server_) j.queue = server_->substr(0, 15);
  j.priority = priority->currentIndex();
  // The file and mode stay as they are while the watch is off.
  j.watch_output = watch->isChecked();
  j.output = S(output->text());
  j.append = append->isChecked();
  // Unchecked, the hours and minutes keep SheetJob's own defaults, whatever the time fields still
  // show.
  if (use_timeout->isChecked()) {
    j.timeout_h = timeout->time().hour;
    j.timeout_m = timeout->time().minute;
  }
  j.start_mode = start->currentIndex();
  return j;
}

// The lambdas keep this, pickers and server, so the struct must not move and all three must stay
// valid until owner is gone. pickers is followed at each click, so another object may be put there
// after wiring. The queue button reads server without a null check, unlike Set and Get.
void JobFields::Wire(QWidget* owner, Pickers* const* pickers, const std::string* server) {
  server_ = server;
  auto fill_title = [this] {
    SheetJob j;
    j.title = S(title->text());
    j.path = S(path->text());
    DefaultBusinessName(&j);
    title->setText(Q(j.title));
  };
  QObject::connect(path, &QLineEdit::editingFinished, owner, fill_title);
  QObject::connect(path_pick, &QPushButton::clicked, owner, [this, owner, pickers] {
    std::string chosen = S(path->text());
    if (!PickProgram(**pickers, owner, &chosen)) return;
    SheetJob j;
    j.title = S(title->text());
    j.directory = S(directory->text());
    // Works on a scratch job with the current title and folder. The title is written back below
    // because setText does not emit editingFinished, so fill_title would not run.
    ApplyJobReference(&j, chosen);
    path->setText(Q(j.path));
    directory->setText(Q(j.directory));
    title->setText(Q(j.title));
  });
  QObject::connect(directory_pick, &QPushButton::clicked, owner, [this, owner, pickers, fill_title] {
    fill_title();
    std::string folder = S(directory->text());
    if (PickFolder(**pickers, owner, &folder)) directory->setText(Q(folder));
  });
  QObject::connect(queue_pick, &QPushButton::clicked, owner, [this, owner, pickers, server] {
    std::string name = S(queue->text());
    if (name.empty()) name = server->substr(0, 15);
    if (PickQueue(**pickers, owner, *server, &name)) queue->setText(Q(name));
  });
  // A right click in the parameters inserts a chosen file's path in place
  // of the selection (the text cut to 255 bytes).
  parameters->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(parameters, &QLineEdit::customContextMenuRequested, owner, [this, owner, pickers] {
    // A read-only field is still enabled and so still gets right clicks.
    if (parameters->isReadOnly()) return;
    std::string file;
    if (!PickAnyFile(**pickers, owner, &file)) return;
    InsertParameter(file);
  });
  QObject::connect(output_pick, &QPushButton::clicked, owner, [this, owner, pickers] {
    std::string file = S(output->text());
    if (PickAnyFile(**pickers, owner, &file)) output->setText(Q(file));
  });
}

void JobFields::InsertParameter(const std::string& path) {
  const QString text = parameters->text();
  // Without a selection start equals end and the path goes in at the cursor. With "old" selected
  // in "-a old", start is 3 and end 6, so only those three characters are replaced.
  int start = parameters->cursorPosition(), end = start;
  if (parameters->hasSelectedText()) {
    start = parameters->selectionStart();
    end = start + int(parameters->selectedText().size());
  }
  const std::string joined = S(text.left(start)) + path + S(text.mid(end));
  // A text with a character that has no faithful CP932 form stays as
  // typed (OK refuses it) rather than turning into its look-alike.
  std::string cp932;
  if (!platform::Utf8ToCp932(joined, &cp932)) return parameters->setText(Q(joined));
  // The cut counts CP932 bytes, as the field's limit does: 250 bytes of text plus a 10-byte path
  // lose 5.
  parameters->setText(Q(Utf8(std::string(platform::CutToBytes(cp932, 255)))));
}

void JobFields::SetReadOnly(bool on) {
  for (QLineEdit* e : {title, path, parameters, directory, queue, output}) e->setReadOnly(on);
  timeout->SetReadOnly(on);
  for (QWidget* x :
       {static_cast<QWidget*>(path_pick), static_cast<QWidget*>(directory_pick), static_cast<QWidget*>(queue_pick),
        static_cast<QWidget*>(output_pick), static_cast<QWidget*>(priority), static_cast<QWidget*>(watch),
        static_cast<QWidget*>(use_timeout), static_cast<QWidget*>(start), static_cast<QWidget*>(overwrite),
        static_cast<QWidget*>(append), static_cast<QWidget*>(priority_label), static_cast<QWidget*>(start_label)})
    x->setEnabled(!on);
  // The loop has enabled the output button and both mode buttons whatever the watch says; Follow
  // greys them again where it is off.
  if (!on) Follow();
  else output_label->setEnabled(watch->isChecked());
}

}  // namespace planner
