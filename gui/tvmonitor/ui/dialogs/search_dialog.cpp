/*
 * Builds a form of optional search conditions for the job list or the queue list and turns it into
 * a SearchCondition. The constructor lays out the rows with local helpers, leaves the widgets of
 * the job-only rows null for queues, and ends by loading the initial form. setForm and form are
 * mirror images that copy between the widgets and a SearchForm, skipping absent rows. The run
 * button goes through Execute, which has BuildCondition check the form and lets the dialog close
 * when there is no message.
 */
#include "gui/tvmonitor/ui/dialogs/search_dialog.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/core/dialog_forms.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "platform/gui/byte_limit.h"

namespace monitor {

SearchDialog::SearchDialog(gui::Effects& effects, QWidget* parent, ListType type, const SearchForm& initial,
                           std::string ini, bool may_name_users, QString help_file, int job_name_limit)
    : QDialog(parent), effects_(effects), type_(type), ini_(std::move(ini)), help_file_(std::move(help_file)) {
  const bool jobs = type == ListType::Jobs;
  setWindowTitle(U("検索条件 - %1").arg(U(jobs ? "ジョブ情報" : "ジョブキュー情報")));
  auto* g = new QGridLayout(this);
  int r = 0;
  // The helper holds the row counter r by reference and moves it on, so the order of the calls
  // below is the order of the rows on screen.
  auto text = [&](const char* label, int limit, HistoryKind kind) {
    TextRow row{new QCheckBox(U(label), this), new QComboBox(this)};
    row.text->setEditable(true);
    // setMaxLength counts characters, while the validator is there for the CP932 bytes: with a
    // limit of 32, 16 kanji already fill the field.
    row.text->lineEdit()->setMaxLength(limit);
    row.text->setValidator(new platform::gui::Cp932ByteLimit(limit, row.text));
    for (const std::string& h : ReadHistory(ini_, kind)) row.text->addItem(Cp(h));
    g->addWidget(row.on, r, 0);
    g->addWidget(row.text, r++, 1, 1, 6);
    return row;
  };
  auto num = [&](int w) {
    auto* e = new QLineEdit(this);
    e->setMaxLength(2);
    e->setMaximumWidth(w);
    return e;
  };
  // A change that puts a field's number out of its range is undone at
  // once; the field is checked when the focus leaves it (message 115, 116
  // or 4) and written back as two digits.
  auto watch = [this](QLineEdit* e, DateField f) {
    // textEdited comes from the user's typing and not from setText, so the undo does not call
    // itself again. The last good text is kept as a property of the field; before there is one,
    // the undo empties the field.
    connect(e, &QLineEdit::textEdited, this, [e, f](const QString& now) {
      if (DateFieldKeeps(f, now.trimmed().toStdString())) e->setProperty("kept", now);
      else e->setText(e->property("kept").toString());
    });
    // Texts set by setForm or by the arrows arrive here alone. They are remembered as the text to
    // go back to, but never undone.
    connect(e, &QLineEdit::textChanged, this, [e, f](const QString& now) {
      if (DateFieldKeeps(f, now.trimmed().toStdString())) e->setProperty("kept", now);
    });
    connect(e, &QLineEdit::editingFinished, this, [this, e, f] {
      const int m = CheckDateField(f, e->text().trimmed().toStdString());
      if (m) {
        Message(effects_, this, m);
        e->setFocus();
        e->selectAll();
      } else if (!e->text().trimmed().isEmpty()) {
        // Pads to two digits, so "7" becomes "07". An empty field is passed over because toInt
        // would read it as 0 and write "00".
        e->setText(QString("%1").arg(e->text().trimmed().toInt(), 2, 10, QChar('0')));
      }
    });
  };
  // One up-down control for a group of fields (month and day, hour and
  // minute, the elapsed time's three), bound to the field last entered (the
  // first at the start) and stepping it within its range (the day's by the
  // month beside it); it stops at either end.
  auto arrows_for = [this](const char* name, std::vector<std::pair<QLineEdit*, DateField>> fields, QLineEdit* month) {
    auto* box = new QWidget(this);
    box->setObjectName(name);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    // The index is shared by the focus handler and both buttons, which go on using it after the
    // constructor has returned; hence the shared pointer held by value in each lambda.
    auto bound = std::make_shared<std::size_t>(0);
    // The signal reports focus changes in the whole application. Focus going to a widget outside
    // the group leaves the index as it was, and box as the context ends the connection with the
    // control.
    connect(qApp, &QApplication::focusChanged, box, [fields, bound](QWidget*, QWidget* now) {
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (now == fields[i].first) *bound = i;
    });
    for (const auto& [arrow, delta] : {std::pair{Qt::UpArrow, 1}, std::pair{Qt::DownArrow, -1}}) {
      auto* b = new QToolButton(box);
      b->setObjectName(delta > 0 ? "up" : "down");
      b->setArrowType(arrow);
      // A click must not take the focus from the field being stepped, or its editingFinished check
      // would run at the first click.
      b->setFocusPolicy(Qt::NoFocus);
      // Holding the button down repeats clicked, and so the step.
      b->setAutoRepeat(true);
      b->setFixedSize(16, 11);
      v->addWidget(b);
      connect(b, &QToolButton::clicked, box, [fields, bound, month, d = delta] {
        const auto& [field, kind] = fields[*bound];
        // The month is read at each click, so the day's range follows what the month field holds
        // now. Groups without a month pass an empty string.
        const auto [low, high] = UpDownRange(kind, month ? Text(month) : std::string());
        const std::string next = SpinField(Text(field), d, low, high);
        field->setText(QString("%1").arg(QString::fromStdString(next).toInt(), 2, 10, QChar('0')));
      });
    }
    return box;
  };
  auto when = [&](const char* label, const char* date_arrows, const char* time_arrows) {
    WhenRow w{};
    w.on = new QCheckBox(U(label), this);
    w.date_only = new QCheckBox(U("日付のみ:"), this);
    w.time_only = new QCheckBox(U("時刻のみ:"), this);
    w.month = num(36);
    w.day = num(36);
    w.hour = num(36);
    w.minute = num(36);
    w.compare = new QComboBox(this);
    w.compare->addItems({U("のみ"), U("から"), U("まで")});
    // The field pointers are copied into the control here, so the edits have to be created first.
    w.date_arrows = arrows_for(date_arrows, {{w.month, DateField::Month}, {w.day, DateField::Day}}, w.month);
    w.time_arrows = arrows_for(time_arrows, {{w.hour, DateField::Hour}, {w.minute, DateField::Minute}}, nullptr);
    auto* date = new QHBoxLayout;
    date->addWidget(w.month);
    date->addWidget(w.day);
    date->addWidget(w.date_arrows);
    auto* time = new QHBoxLayout;
    time->addWidget(w.hour);
    time->addWidget(w.minute);
    time->addWidget(w.time_arrows);
    g->addWidget(w.on, r, 0);
    g->addLayout(date, r, 1, 1, 2);
    g->addLayout(time, r, 3, 1, 2);
    g->addWidget(w.compare, r, 5);
    auto* opts = new QHBoxLayout;
    opts->addWidget(w.date_only);
    opts->addWidget(w.time_only);
    g->addLayout(opts, r++, 6);
    watch(w.month, DateField::Month);
    watch(w.day, DateField::Day);
    watch(w.hour, DateField::Hour);
    watch(w.minute, DateField::Minute);
    // The two parts exclude each other.
    connect(w.date_only, &QCheckBox::toggled, this, [w](bool on) {
      // Clearing the other box fires its own handler with on false, which enables that box's
      // fields again and goes no further. Ticking date_only while time_only is ticked thus first
      // enables month and day, then disables hour and minute. The handlers copy w because it is a
      // local of this helper.
      if (on) w.time_only->setChecked(false);
      w.hour->setEnabled(!on);
      w.minute->setEnabled(!on);
      w.time_arrows->setEnabled(!on);
    });
    connect(w.time_only, &QCheckBox::toggled, this, [w](bool on) {
      if (on) w.date_only->setChecked(false);
      w.month->setEnabled(!on);
      w.day->setEnabled(!on);
      w.date_arrows->setEnabled(!on);
    });
    return w;
  };
  business_ = text("業務名:", 32, HistoryKind::Business);
  job_name_ = text("ｼﾞｮﾌﾞ名:", job_name_limit, HistoryKind::Job);
  queue_ = text("ｼﾞｮﾌﾞｷｭｰ:", 15, HistoryKind::Queue);
  user_ = text("ﾕｰｻﾞ名:", 40, HistoryKind::User);
  // Other users' names only with the right to see their jobs.
  user_.on->setEnabled(may_name_users);
  user_.text->setEnabled(may_name_users);
  if (jobs) {
    start_ = when("開始:", "400", "401");
    end_ = when("終了:", "404", "402");
    elapsed_on_ = new QCheckBox(U("経過時間:"), this);
    hours_ = num(36);
    minutes_ = num(36);
    seconds_ = num(36);
    watch(hours_, DateField::ElapsedHours);
    watch(minutes_, DateField::Minute);
    // The seconds are checked and stepped as DateField::Minute, the same kind as the minutes.
    watch(seconds_, DateField::Minute);
    elapsed_compare_ = new QComboBox(this);
    elapsed_compare_->addItems({U("のみ"), U("以上"), U("以下")});
    auto* elapsed = new QHBoxLayout;
    elapsed->addWidget(hours_);
    elapsed->addWidget(minutes_);
    elapsed->addWidget(seconds_);
    elapsed->addWidget(arrows_for(
        "403", {{hours_, DateField::ElapsedHours}, {minutes_, DateField::Minute}, {seconds_, DateField::Minute}},
        nullptr));
    g->addWidget(elapsed_on_, r, 0);
    g->addLayout(elapsed, r, 1, 1, 3);
    g->addWidget(elapsed_compare_, r++, 5);
    runner_ = text("稼働ﾏｼﾝ:", 15, HistoryKind::Runner);
  } else {
    // TextRow has no default values, so the absent row must be set to null before setForm tests
    // its box at the end of the constructor.
    runner_ = {nullptr, nullptr};
  }
  submitter_ = text("投入ﾏｼﾝ:", 15, HistoryKind::Submitter);
  state_on_ = new QCheckBox(U("状態:"), this);
  state_ = new QComboBox(this);
  // The index in the combo box is what form() stores as the state, so the words must stay in table
  // order and the count must not pass the end of the table in use.
  const int states = jobs ? 12 : 13;
  for (int i = 0; i < states; ++i) state_->addItem(Cp(jobs ? kJobStateWords[i] : kQueueStateWords[i]));
  g->addWidget(state_on_, r, 0);
  g->addWidget(state_, r++, 1, 1, 3);
  // setForm and form test priority_ alone for this whole group, so its widgets must be created
  // together or not at all.
  if (jobs) {
    priority_on_ = new QCheckBox(U("優先順位:"), this);
    priority_ = new QComboBox(this);
    priority_->addItems({"REALTIME", "HIGH", "NORMAL", "IDLE"});
    g->addWidget(priority_on_, r, 0);
    g->addWidget(priority_, r++, 1, 1, 3);
    method_on_ = new QCheckBox(U("起動方式:"), this);
    method_ = new QComboBox(this);
    method_->addItems({"-----", U("ｻｰﾋﾞｽ"), U("ﾛｸﾞｵﾝ")});
    g->addWidget(method_on_, r, 0);
    g->addWidget(method_, r++, 1, 1, 3);
    end_code_on_ = new QCheckBox(U("終了ｺｰﾄﾞ:"), this);
    // The two end codes are limited in length but not watched while typing; their trimmed text is
    // first judged by BuildCondition.
    end_low_ = new QLineEdit(this);
    end_low_->setMaxLength(8);
    end_high_ = new QLineEdit(this);
    end_high_->setMaxLength(8);
    g->addWidget(end_code_on_, r, 0);
    g->addWidget(end_low_, r, 1, 1, 2);
    g->addWidget(new QLabel(U("～"), this), r, 3);
    g->addWidget(end_high_, r++, 4, 1, 2);
    scheduled_ = new QCheckBox(U("ｽｹｼﾞｭｰﾙ設定業務"), this);
    g->addWidget(scheduled_, r++, 0, 1, 3);
  }
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(U("実行"), QDialogButtonBox::AcceptRole);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  QPushButton* help = box->addButton(U("ﾍﾙﾌﾟ"), QDialogButtonBox::HelpRole);
  help->setObjectName("500");
  connect(help, &QPushButton::clicked, this, [this] { effects_.OpenHelp({help_file_, 11348}); });
  g->addWidget(box, r, 0, 1, 7);
  // The click is handled here and the box's accepted signal is left unconnected, so a refused form
  // keeps the dialog open with its entries.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Execute()) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Comes last because it needs the widgets and their handlers: the numbers it sets become the
  // texts an undo goes back to, and a ticked date_only or time_only disables the other part.
  setForm(initial);
}

void SearchDialog::setForm(const SearchForm& f) {
  auto text = [](TextRow& row, const SearchForm::Text& t) {
    if (!row.on) return;
    row.on->setChecked(t.on);
    // Replaces the text in the edit line; the history entries in the list stay as they are.
    row.text->setEditText(Cp(t.text));
  };
  text(business_, f.business);
  text(job_name_, f.job_name);
  text(queue_, f.queue);
  text(user_, f.user);
  text(runner_, f.runner);
  text(submitter_, f.submitter);
  auto when = [](WhenRow& w, const SearchForm::When& x) {
    if (!w.on) return;
    w.on->setChecked(x.on);
    w.date_only->setChecked(x.date_only);
    // If a form has both flags set, ticking this box clears date_only through the handler, so
    // time_only wins.
    w.time_only->setChecked(x.time_only);
    w.month->setText(QString::fromStdString(x.month));
    w.day->setText(QString::fromStdString(x.day));
    w.hour->setText(QString::fromStdString(x.hour));
    w.minute->setText(QString::fromStdString(x.minute));
    w.compare->setCurrentIndex(x.compare);
  };
  when(start_, f.start);
  when(end_, f.end);
  // The elapsed time widgets are created together, so this one pointer stands for the group.
  if (elapsed_on_) {
    elapsed_on_->setChecked(f.elapsed_on);
    hours_->setText(QString::fromStdString(f.hours));
    minutes_->setText(QString::fromStdString(f.minutes));
    seconds_->setText(QString::fromStdString(f.seconds));
    elapsed_compare_->setCurrentIndex(f.elapsed_compare);
  }
  state_on_->setChecked(f.state_on);
  state_->setCurrentIndex(f.state);
  if (priority_) {
    priority_on_->setChecked(f.priority_on);
    priority_->setCurrentIndex(f.priority);
    method_on_->setChecked(f.method_on);
    method_->setCurrentIndex(f.method);
    end_code_on_->setChecked(f.end_code_on);
    end_low_->setText(QString::fromStdString(f.end_low));
    end_high_->setText(QString::fromStdString(f.end_high));
    scheduled_->setChecked(f.scheduled_only);
  }
}

SearchForm SearchDialog::form() const {
  // Fields whose widgets are absent keep the values a new SearchForm starts with.
  SearchForm f;
  auto text = [](const TextRow& row, SearchForm::Text* t) {
    if (!row.on) return;
    // A disabled box counts as off. setForm may have ticked the user row from an initial form
    // although the user may not name others; the row is then still reported as not in use.
    t->on = row.on->isChecked() && row.on->isEnabled();
    t->text = ToCp(row.text->currentText());
  };
  text(business_, &f.business);
  text(job_name_, &f.job_name);
  text(queue_, &f.queue);
  text(user_, &f.user);
  text(runner_, &f.runner);
  text(submitter_, &f.submitter);
  auto when = [](const WhenRow& w, SearchForm::When* x) {
    if (!w.on) return;
    x->on = w.on->isChecked();
    x->date_only = w.date_only->isChecked();
    x->time_only = w.time_only->isChecked();
    // Spaces are trimmed as in the checks made while typing, so both judge the same text.
    x->month = w.month->text().trimmed().toStdString();
    x->day = w.day->text().trimmed().toStdString();
    x->hour = w.hour->text().trimmed().toStdString();
    x->minute = w.minute->text().trimmed().toStdString();
    x->compare = w.compare->currentIndex();
  };
  when(start_, &f.start);
  when(end_, &f.end);
  if (elapsed_on_) {
    f.elapsed_on = elapsed_on_->isChecked();
    f.hours = hours_->text().trimmed().toStdString();
    f.minutes = minutes_->text().trimmed().toStdString();
    f.seconds = seconds_->text().trimmed().toStdString();
    f.elapsed_compare = elapsed_compare_->currentIndex();
  }
  f.state_on = state_on_->isChecked();
  f.state = state_->currentIndex();
  if (priority_) {
    f.priority_on = priority_on_->isChecked();
    f.priority = priority_->currentIndex();
    f.method_on = method_on_->isChecked();
    f.method = method_->currentIndex();
    f.end_code_on = end_code_on_->isChecked();
    f.end_low = end_low_->text().trimmed().toStdString();
    f.end_high = end_high_->text().trimmed().toStdString();
    f.scheduled_only = scheduled_->isChecked();
  }
  return f;
}

bool SearchDialog::Execute() {
  // The form is read once, so the entries that are checked are the ones that are remembered.
  const SearchForm f = form();
  // The form holds month and day but no year; today's date goes in beside it.
  const FormResult r = BuildCondition(f, type_, LocalToday());
  if (r.message) {
    Message(effects_, this, r.message);
    return false;
  }
  // Set after the check has passed. After a refusal condition() still returns the earlier
  // condition.
  condition_ = r.condition;
  // An empty ini_ turns off saving, and a refused form never gets this far, so it does not enter
  // the history.
  if (!ini_.empty()) RememberForm(ini_, f);
  return true;
}

}  // namespace monitor
