/*
 * Builds the utility's Qt dialogs and runs them from server choice to saved settings. RunUtility
 * shows the selection dialog, takes the chosen server's lock, opens the settings file and hands
 * the resulting form to the settings dialog. The dialogs hold little logic: they convert widget
 * text to CP932 for the rules and back again, and send messages through the effects object. Each
 * dialog wraps the host it is given in its own WorkerHost, so callers pass the plain host.
 * Settings handlers that change the form pull the fields into it, change it, then push it back.
 */
#include "gui/tvevsvcenv/evsvcenv_window.h"

#include <optional>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/tvevsvcenv/evsvcenv_host.h"
#include "platform/gui/gui.h"
#include "platform/sync/sync.h"

namespace evsvcenv {

using platform::gui::FromCp932;
using platform::gui::ToCp932;

namespace {
constexpr char kCaption[] = "tvevsvcenv";
constexpr char kSelectPrompt[] = "設定するｻｰﾊﾞを選択してください。";
}  // namespace

// The template text is UTF-8 while the insertion arrives in CP932, so both become QString before
// %1 is replaced, and the result goes out as UTF-8.
platform::gui::NumberedMessage MessageOf(int id, const std::string& insertion) {
  using platform::gui::Buttons;
  using platform::gui::MessageKind;
  platform::gui::NumberedMessage out;
  out.number = id;
  out.caption = kCaption;
  const Message* m = FindMessage(id);
  // An unknown id still yields a message with its number and caption, but the text stays empty and
  // the kind and buttons keep their defaults.
  if (m == nullptr) return out;
  out.text = QString::fromUtf8(m->text).replace("%1", FromCp932(insertion)).toStdString();
  out.kind = m->icon;
  // The icon decides the buttons: anything but a question gets OK alone. Among questions, 111
  // offers Yes and No, and the others add Cancel. Ask relies on this, since it can only report
  // those three answers.
  out.buttons = m->icon != MessageKind::Question ? Buttons::Ok : id == 111 ? Buttons::YesNo : Buttons::YesNoCancel;
  out.default_button = platform::gui::FirstButton(out.buttons);
  return out;
}

void QtUi::Show(int id, const std::string& insertion) { effects_.ShowMessage(owner_, MessageOf(id, insertion)); }

Answer QtUi::Ask(int id) {
  switch (effects_.ShowMessage(owner_, MessageOf(id))) {
    case Answer::Yes: return Answer::Yes;
    case Answer::No: return Answer::No;
    default: return Answer::Cancel;  // the questions ask Yes, No or Cancel
  }
}

// With a null parent the caller owns the dialog and must delete it. The same holds for
// MakeVersionDialog.
QDialog* MakeHelpDialog(QWidget* parent) {
  auto* d = new QDialog(parent);
  d->setObjectName("145");
  d->setWindowTitle("tvevsvcenvｺﾏﾝﾄﾞﾍﾙﾌﾟ");
  auto* l = new QGridLayout(d);
  l->addWidget(new QLabel("使用法\n\ttvevsvcenv /S[ERVER] ｻｰﾊﾞ名 | /V[ERSION] | /?"), 0, 0, 1, 2);
  const char* rows[][2] = {{"/S[ERVER] ｻｰﾊﾞ名", "ｻｰﾊﾞ名を指定します。"},
                           {"/V[ERSION]", "ﾊﾞｰｼﾞｮﾝ情報を表示します。"},
                           {"/?", "ｺﾏﾝﾄﾞﾍﾙﾌﾟを表示します。"}};
  // Row 0 holds the usage line, so option i lands in row i + 1 and the OK button in row 4. Another
  // option means changing the loop bound and moving the button down.
  for (int i = 0; i < 3; ++i) {
    l->addWidget(new QLabel(rows[i][0]), i + 1, 0);
    l->addWidget(new QLabel(rows[i][1]), i + 1, 1);
  }
  auto* ok = new QPushButton("OK");
  ok->setObjectName("1");
  QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  l->addWidget(ok, 4, 1, Qt::AlignRight);
  return d;
}

QDialog* MakeVersionDialog(QWidget* parent) {
  auto* d = new QDialog(parent);
  d->setObjectName("100");
  d->setWindowTitle("tvevsvcenvのﾊﾞｰｼﾞｮﾝ情報");
  auto* l = new QVBoxLayout(d);
  l->addWidget(new QLabel("ORVEX/TAVO tvevsvcenv"));
  l->addWidget(new QLabel("Version 7.2"));
  auto* ok = new QPushButton("了解");
  ok->setObjectName("1");
  QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  l->addWidget(ok, 0, Qt::AlignRight);
  return d;
}

// ---- the host off the window's thread ----

namespace {
constexpr DWORD kDropped = 995;  // ERROR_OPERATION_ABORTED
}  // namespace

std::string WorkerHost::ComputerName() {
  return calls_.Await([&] { return host_.ComputerName(); });
}
std::string WorkerHost::UserName() {
  return calls_.Await([&] { return host_.UserName(); });
}
// The status travels in an optional so that a dropped call can be told from a finished one: a
// plain DWORD of 0 would read as success. An empty result becomes kDropped. The other DWORD calls
// below do the same.
DWORD WorkerHost::CheckUser(const std::string& user, DWORD mask, bool* allowed) {
  const auto r = calls_.Await([&] { return std::optional<DWORD>(host_.CheckUser(user, mask, allowed)); });
  // The host may not have filled the output when the call was dropped, so access is denied
  // explicitly and not left at whatever the caller had there.
  if (!r) *allowed = false;
  return r.value_or(kDropped);
}
bool WorkerHost::ImagePath(const std::string& server, std::string* image) {
  return calls_.Await([&] { return host_.ImagePath(server, image); });
}
bool WorkerHost::Shares(const std::string& server, std::vector<std::pair<std::string, std::string>>* shares) {
  return calls_.Await([&] { return host_.Shares(server, shares); });
}
DWORD WorkerHost::Status(const std::string& path, bool* folder) {
  return calls_.Await([&] { return std::optional<DWORD>(host_.Status(path, folder)); }).value_or(kDropped);
}
bool WorkerHost::HeldOpen(const std::string& path) {
  return calls_.Await([&] { return host_.HeldOpen(path); });
}
DWORD WorkerHost::ReadFile(const std::string& path, std::string* text) {
  return calls_.Await([&] { return std::optional<DWORD>(host_.ReadFile(path, text)); }).value_or(kDropped);
}
DWORD WorkerHost::WriteFile(const std::string& path, const std::string& text) {
  return calls_.Await([&] { return std::optional<DWORD>(host_.WriteFile(path, text)); }).value_or(kDropped);
}
bool WorkerHost::Discover(std::vector<std::string>* names, std::string* error) {
  return calls_.Await([&] { return host_.Discover(names, error); });
}

// ---- server selection ----

ServerSelectDialog::ServerSelectDialog(Host& host, platform::gui::Effects& effects, const std::string& offered)
    : host_(host, calls_), effects_(effects), ui_(effects, this) {
  setObjectName("133");
  setWindowTitle("設定ｻｰﾊﾞの選択");
  auto* l = new QGridLayout(this);
  prompt_ = new QLabel(kSelectPrompt);
  prompt_->setObjectName("prompt");
  l->addWidget(prompt_, 0, 0, 1, 3);
  auto* label = new QLabel("設定ｻｰﾊﾞ(&M)");
  servers_ = new QComboBox;
  servers_->setObjectName("servers");
  servers_->setEditable(true);
  // Typed names stay out of the list, so its items come only from Search, which passes them on as
  // the names already known.
  servers_->setInsertPolicy(QComboBox::NoInsert);
  // The limit also applies to text set by code, so it covers the offered name set further down as
  // well as typing.
  servers_->lineEdit()->setMaxLength(15);
  label->setBuddy(servers_);
  l->addWidget(label, 1, 0);
  l->addWidget(servers_, 1, 1);
  auto* search = new QPushButton("検索(&S)");
  search->setObjectName("search");
  l->addWidget(search, 1, 2);
  auto* ok = new QPushButton("OK");
  auto* cancel = new QPushButton("ｷｬﾝｾﾙ");
  ok->setObjectName("1");
  cancel->setObjectName("2");
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  l->addLayout(buttons, 2, 0, 1, 3);
  // Without an offered name the box starts with this computer's own. The lookup already goes
  // through the worker, which is why host_ and calls_ have to be ready before the constructor body
  // runs.
  const std::string first = offered.empty() ? host_.ComputerName() : offered;
  servers_->setEditText(FromCp932(first));
  connect(search, &QPushButton::clicked, this, &ServerSelectDialog::Search);
  connect(ok, &QPushButton::clicked, this, &ServerSelectDialog::TakeSelection);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Passes the names now in the list to SearchServers and replaces them with what it returns. If an
// error text comes back, the list and the typed name stay as they were.
void ServerSelectDialog::Search() {
  prompt_->setText("ｻｰﾊﾞを検索中です…。");
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::vector<std::string> list;
  list.reserve(servers_->count());
  for (int i = 0; i < servers_->count(); ++i) list.push_back(ToCp932(servers_->itemText(i)));
  std::string error;
  list = SearchServers(host_, list, &error);
  // The wait cursor has to go before the message box below, or the user would answer it under an
  // hourglass.
  QApplication::restoreOverrideCursor();
  // A non-empty text is the sign of failure. It is UTF-8, unlike the server names, hence the
  // different conversion.
  if (!error.empty()) {
    effects_.ShowMessage(this,
                         platform::gui::PlainMessage(kCaption, QString::fromUtf8(error.c_str()),
                                                     platform::gui::MessageKind::Warning, platform::gui::Buttons::Ok));
  } else {
    servers_->clear();
    for (const std::string& n : list) servers_->addItem(FromCp932(n));
    // Selecting the first entry also puts its name in the edit field, so OK takes it without
    // further typing. In the test, finding SRV02 and SRV03 leaves SRV02 shown.
    if (servers_->count() > 0) servers_->setCurrentIndex(0);
  }
  prompt_->setText(kSelectPrompt);
  findChild<QPushButton*>("1")->setFocus();
}

// Lets SelectServer check the name in the edit field and closes the dialog only if it agrees. The
// rules show their own messages through ui_. In the test, "\\SRV02" brings message 114 and the
// dialog stays open, while "srv02" is accepted and stored as SRV02.
void ServerSelectDialog::TakeSelection() {
  prompt_->setText("ｻｰﾊﾞと通信中です…。");
  QApplication::setOverrideCursor(Qt::WaitCursor);
  Selection s;
  const bool ok = [&] {
    QApplication::restoreOverrideCursor();
    return SelectServer(host_, ui_, ToCp932(servers_->currentText()), &s);
  }();
  prompt_->setText(kSelectPrompt);
  if (!ok) {
    servers_->setFocus();
    return;
  }
  // The result is copied only on success, so selection() never exposes a half-filled attempt. It
  // has to be set before accept(), because RunUtility reads it once the dialog returns.
  selection_ = s;
  accept();
}

// ---- settings ----

SettingsDialog::SettingsDialog(Host& host, platform::gui::Effects& effects, SettingsForm form,
                               platform::gui::Pickers* pickers)
    : host_(host, calls_), effects_(effects), pickers_(pickers), ui_(effects, this), form_(std::move(form)) {
  setObjectName("102");
  QString title = "ｲﾍﾞﾝﾄﾏﾈｰｼﾞｬｻｰﾋﾞｽ設定";
  if (form_.reference()) title += "　参照ﾓｰﾄﾞ";
  setWindowTitle(title);
  auto* outer = new QVBoxLayout(this);
  auto* l = new QGridLayout;
  outer->addLayout(l);
  auto* server = new QLabel(FromCp932(form_.selection().server));
  server->setObjectName("1023");
  l->addWidget(new QLabel("ｲﾍﾞﾝﾄﾏﾈｰｼﾞｬｻｰﾊﾞ："), 0, 0);
  l->addWidget(server, 0, 1);
  // Builds one folder row of label, field and browse button. The ids become object names, and both
  // widgets are returned so that the caller can keep the field and connect the button.
  auto edit = [&](int row, const char* label, int id, int browse_id, const char* browse_text) {
    auto* lab = new QLabel(label);
    auto* e = new QLineEdit;
    e->setObjectName(QString::number(id));
    e->setMaxLength(256);
    lab->setBuddy(e);
    l->addWidget(lab, row, 0);
    l->addWidget(e, row, 1);
    auto* b = new QPushButton(browse_text);
    b->setObjectName(QString::number(browse_id));
    l->addWidget(b, row, 2);
    // textEdited fires for the user's typing but not for setText, so the texts Push writes do not
    // come back here as edits. Pull must run before Changed, so that the form judges the new text,
    // and Push then refreshes the OK button.
    connect(e, &QLineEdit::textEdited, this, [this] {
      Pull();
      form_.Changed();
      Push();
    });
    return std::pair{e, b};
  };
  auto [log, log_browse] = edit(1, "ﾛｸﾞﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘ(&L)", 1000, 1001, "参照(&R)");
  auto [def, def_browse] = edit(2, "ｲﾍﾞﾝﾄ定義ﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘ(&O)", 1002, 1003, "参照(&D)");
  log_ = log;
  def_ = def;
  connect(log_browse, &QPushButton::clicked, this, [this] { Browse(true); });
  connect(def_browse, &QPushButton::clicked, this, [this] { Browse(false); });
  auto* lines_label = new QLabel("ﾛｸﾞ保存件数(&K)");
  lines_ = new QLineEdit;
  lines_->setObjectName("1004");
  lines_->setMaxLength(5);
  // The pattern accepts digits and also an empty field. It does not enforce the range in the
  // tooltip, so the form has to cope with values such as 0 or 99999.
  lines_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), lines_));
  lines_->setToolTip(QString("%1～%2の範囲の数値を入力").arg(kLinesMin).arg(kLinesMax));
  lines_label->setBuddy(lines_);
  connect(lines_, &QLineEdit::textEdited, this, [this] {
    Pull();
    form_.Changed();
    Push();
  });
  // The two arrows share one parent widget, so reference mode can disable both by disabling this
  // one.
  auto* spin = new QWidget;
  spin->setObjectName("1009");
  auto* sl = new QVBoxLayout(spin);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->setSpacing(0);
  for (int delta : {1, -1}) {
    auto* b = new QToolButton;
    b->setObjectName(delta > 0 ? "up" : "down");
    b->setArrowType(delta > 0 ? Qt::UpArrow : Qt::DownArrow);
    // Pull comes first so that the step starts from the number now in the field, even if it was
    // set without an edit signal. In the test, 50000 stepped up becomes 1.
    connect(b, &QToolButton::clicked, this, [this, delta] {
      Pull();
      form_.StepLines(delta);
      Push();
    });
    sl->addWidget(b);
  }
  auto* lines_row = new QHBoxLayout;
  lines_row->addWidget(lines_);
  lines_row->addWidget(spin);
  lines_row->addWidget(new QLabel("件"));
  lines_row->addStretch();
  l->addWidget(lines_label, 3, 0);
  l->addLayout(lines_row, 3, 1);
  ok_ = new QPushButton("OK");
  ok_->setObjectName("1");
  auto* cancel = new QPushButton("ｷｬﾝｾﾙ");
  cancel->setObjectName("2");
  auto* defaults = new QPushButton("既定値(&I)");
  defaults->setObjectName("1012");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(defaults);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  outer->addLayout(buttons);
  auto* status = new QStatusBar;
  status->setObjectName("status");
  status->setSizeGripEnabled(false);
  auto* s1 = new QLabel(FromCp932(form_.selection().server));
  s1->setFixedWidth(110);
  status->addWidget(s1);
  status->addWidget(new QLabel(FromCp932(form_.location().local_path)), 1);
  outer->addWidget(status);
  connect(ok_, &QPushButton::clicked, this, &SettingsDialog::Ok);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Because the fields are pulled first, anything Defaults leaves alone is pushed back as it stood
  // and not as it was last stored in the form.
  connect(defaults, &QPushButton::clicked, this, [this] {
    Pull();
    form_.Defaults(ui_);
    Push();
  });
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    QAction* version = menu.addAction("tvevsvcenv のﾊﾞｰｼﾞｮﾝ情報(&A)...");
    // The position arrives in the dialog's coordinates and exec wants screen ones. A dismissed
    // menu returns null, which does not match the action.
    if (menu.exec(mapToGlobal(at)) == version) {
      // The unique_ptr deletes the dialog as soon as it closes. As a mere child it would live on
      // until the settings dialog itself is destroyed.
      std::unique_ptr<QDialog> d(MakeVersionDialog(this));
      effects_.RunDialog(*d);
    }
  });
  // Reference mode locks whatever could change a value. Cancel stays usable, and OK is missing
  // here because Push sets it from the form. In the tests, rights 0x003 give this mode and 0x103
  // allow editing.
  if (form_.reference())
    for (QWidget* w : std::initializer_list<QWidget*>{log_, def_, lines_, log_browse, def_browse, defaults, spin})
      w->setEnabled(false);
  // The first Push fills the fields from the form. It touches log_, def_, lines_ and ok_, so it
  // must come after all of them exist.
  Push();
}

void SettingsDialog::Pull() {
  // While Push is filling the fields, some still show old text. Reading them at that moment would
  // overwrite the form's new values.
  if (pushing_) return;
  form_.log_folder = ToCp932(log_->text());
  form_.def_folder = ToCp932(def_->text());
  form_.lines = ToCp932(lines_->text());
}

void SettingsDialog::Push() {
  pushing_ = true;
  // A field whose text converts to the value keeps it as typed: a
  // character without a faithful form stays for OK to refuse, rather than
  // turning into its look-alike under the cursor.
  auto set = [](QLineEdit* e, const std::string& v) {
    // Skipping an unchanged field also keeps the cursor where the user is typing, since setText
    // would move it to the end.
    if (ToCp932(e->text()) != v) e->setText(FromCp932(v));
  };
  set(log_, form_.log_folder);
  set(def_, form_.def_folder);
  set(lines_, form_.lines);
  ok_->setEnabled(form_.ok_enabled);
  pushing_ = false;
}

namespace {
// Falls back to one shared desktop picker when the caller gave none. It is a function static, so
// the returned reference stays valid after the call.
platform::gui::Pickers& PickersOr(platform::gui::Pickers* pickers) {
  static platform::gui::DesktopPickers desktop;
  return pickers != nullptr ? *pickers : desktop;
}
}  // namespace

// A cancelled picker yields an empty string, which still goes to Browsed; the test shows the field
// keeping its folder then. The flag chooses between the log folder and the definition folder for
// the title, the form and the focus.
void SettingsDialog::Browse(bool log) {
  Pull();
  const std::string chosen =
      PickersOr(pickers_)
          .Folder({this, log ? "ﾛｸﾞﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘの選択" : "ｲﾍﾞﾝﾄ定義ﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘの選択", form_.BrowseStart()})
          .value_or(std::string());
  form_.Browsed(ui_, log, chosen);
  Push();
  // A path longer than the 256 characters the field takes sends the focus to that field, so the
  // user can enter a shorter one.
  if (chosen.size() > 256) (log ? log_ : def_)->setFocus();
}

// The check reads the widgets' own text and runs before Pull, because converting to CP932 may
// already have swapped a character for its look-alike. After that, the form decides: kClose ends
// the dialog, and any other outcome leaves it open for correction.
void SettingsDialog::Ok() {
  // The folders are paths the service opens as typed.
  if (platform::gui::RefuseUnfaithfulField(
          effects_, this, QString::fromUtf8(kCaption),
          {{"ﾛｸﾞﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘ", log_->text()}, {"ｲﾍﾞﾝﾄ定義ﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘ", def_->text()}}))
    return;
  Pull();
  if (form_.Ok(host_, ui_) == SettingsForm::Outcome::kClose) accept();
}

void RunUtility(Host& host, platform::gui::Effects& effects, const std::string& offered,
                platform::gui::Pickers* pickers) {
  // Messages shown between the two dialogs have no owner window, hence the null.
  QtUi ui(effects, nullptr);
  ServerSelectDialog select(host, effects, offered);
  if (effects.RunDialog(select) != QDialog::Accepted) return;
  const Selection s = select.selection();

  // One utility per server at a time.
  platform::Mutex lock;
  // The lock can be taken only now, as the server is unknown before the selection. It is held
  // while the file is read and edited, so a second utility cannot change the same settings in
  // between. A refused lock ends the run with message 103.
  if (!LockServer(s.server, &lock)) {
    ui.Show(103);
    return;
  }
  Location where;
  Settings settings;
  // Returns the picked path, or an empty string on cancel. The start folder gets a backslash only
  // if it lacks a separator: "D:\EM\bin" and "D:\EM\bin\" both lead to "D:\EM\bin\tvevsvc.ini",
  // and an empty start gives the bare file name.
  const auto pick = [pickers](const std::string& start) {
    platform::gui::FileRequest r;
    r.caption = "設定ファイル指定";
    r.filters = {{"INIﾌｧｲﾙ(*.ini)", "*.ini"}, {"すべてのﾌｧｲﾙ(*.*)", "*.*"}};
    // In the event manager's folder, tvevsvc.ini offered.
    r.start = start + (start.empty() || start.back() == '\\' || start.back() == '/' ? "" : "\\") + "tvevsvc.ini";
    return PickersOr(pickers).OpenFile(r).value_or(std::string());
  };
  // Finding and reading the settings file crosses to the server's share:
  // off this thread, as the dialogs' own calls are.
  platform::gui::CallWorker calls(nullptr);
  WorkerHost far(host, calls);
  // Only the host calls inside OpenSettings move to the worker. The function itself runs here, so
  // its messages and the file picker stay on the window's thread.
  if (OpenSettings(far, ui, s, pick, &where, &settings)) {
    SettingsForm form(s, where, settings);
    // A form may report that there is nothing to show. The dialog is then skipped and control goes
    // straight to releasing the lock.
    if (!form.closes_at_once()) {
      // The form is moved into the dialog and must not be used afterwards. The plain host is
      // passed, not far, because the dialog adds its own worker tied to its window.
      SettingsDialog dialog(host, effects, std::move(form), pickers);
      effects.RunDialog(dialog);
    }
  }
  lock.Release();
}

}  // namespace evsvcenv
