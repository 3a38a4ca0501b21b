/*
 * Shows the document's groups in a list and drives it from menus, a tool bar and a property
 * dialog. Run receives the commands and passes them to the document, and Refresh rebuilds the list
 * after an edit or an import. The document's CP932 texts are converted where they meet a widget.
 * Messages, questions and the property dialog go through the Effects object, so another
 * implementation can stand in for the screen. The document is borrowed and has to outlive the
 * window.
 */
#include "env_window.h"

#include <optional>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace tvclenv {

using platform::gui::FromCp932;
using platform::gui::ToCp932;

namespace gui = platform::gui;

namespace {

QString Caption() { return QStringLiteral("TAVO/TavoTwinEnv"); }

// Takes text that is already Unicode, unlike Notice, which takes CP932.
gui::NumberedMessage Plain(const QString& text, gui::MessageKind kind, gui::Buttons buttons = gui::Buttons::Ok) {
  return gui::PlainMessage(Caption(), text, kind, buttons);
}

}  // namespace

// Built on the first call and kept, so the reference stays valid. The final true is given to the
// two commands whose checked state Run reads.
const gui::CommandTable& Commands() {
  static const gui::CommandTable table{
      {kApply, QString::fromUtf8("ｻｰﾋﾞｽ環境を更新(&U)"), QString::fromUtf8("ｻｰﾋﾞｽの環境を更新します")},
      {kSaveCsv, QString::fromUtf8("CSV形式で保存(&S)..."), QString::fromUtf8("設定をCSV形式で保存します")},
      {kReadCsv, QString::fromUtf8("CSV形式の読み込み(&R)..."), QString::fromUtf8("CSV形式の設定を読み込みます")},
      {kExit, QString::fromUtf8("終了(&X)"), QString::fromUtf8("ｱﾌﾟﾘｹｰｼｮﾝを終了します")},
      {kProperty, QString::fromUtf8("ﾌﾟﾛﾊﾟﾃｨ(&P)..."), QString::fromUtf8("選択した仮想ｺﾝﾋﾟｭｰﾀの設定を変更します")},
      {kToolBar, QString::fromUtf8("ﾂｰﾙ ﾊﾞｰ(&T)"), QString::fromUtf8("ﾂｰﾙ ﾊﾞｰの表示/非表示"), {}, {}, {}, true},
      {kStatusBar, QString::fromUtf8("ｽﾃｰﾀｽ ﾊﾞｰ(&S)"), QString::fromUtf8("ｽﾃｰﾀｽ ﾊﾞｰの表示/非表示"), {}, {}, {}, true},
      {kAbout, QString::fromUtf8("ﾊﾞｰｼﾞｮﾝ情報(&A)..."), QString::fromUtf8("ﾊﾞｰｼﾞｮﾝ情報を表示します")},
  };
  return table;
}

const std::vector<gui::MenuSpec>& Menus() {
  static const std::vector<gui::MenuSpec> menus{
      {QString::fromUtf8("ﾌｧｲﾙ(&F)"), {kApply, kSaveCsv, kReadCsv, 0, kExit}},
      {QString::fromUtf8("編集(&E)"), {kProperty}},
      {QString::fromUtf8("表示(&V)"), {kToolBar, kStatusBar}},
      {QString::fromUtf8("ﾍﾙﾌﾟ(&H)"), {kAbout}},
  };
  return menus;
}

// Works on its own copy of the form, so Cancel leaves the document as it was.
PropertyDialog::PropertyDialog(const PropertyForm& form, gui::Effects& effects, QWidget* parent)
    : QDialog(parent), form_(form), effects_(effects) {
  setWindowTitle(QString::fromUtf8("%1 のﾌﾟﾛﾊﾟﾃｨ").arg(FromCp932(form.vcom)));
  auto* layout = new QVBoxLayout(this);
  auto* box = new QGroupBox(QString::fromUtf8("ｻｰﾊﾞ種別："), this);
  auto* radios = new QVBoxLayout(box);
  // The position of a label is the server type passed to Choose, so this order has to follow the
  // values of the tvcl constants.
  const char* labels[3] = {"TAVOｻｰﾊﾞ", "稼働ﾏｼﾝ", "使用しない"};
  for (int i = 0; i < 3; ++i) {
    types_[i] = new QRadioButton(QString::fromUtf8(labels[i]), box);
    radios->addWidget(types_[i]);
    // Take comes first, because Show would otherwise overwrite what the user has typed with the
    // older values. The clicked signal is used since setChecked in Show does not raise it, so Show
    // cannot start this again.
    connect(types_[i], &QRadioButton::clicked, this, [this, i] {
      Take();
      form_.Choose(static_cast<DWORD>(i));
      Show();
    });
  }
  layout->addWidget(box);
  auto* fields = new QFormLayout();
  const char* names[4] = {"ﾛｸﾞﾌｧｲﾙ格納ﾌｫﾙﾀﾞ：", "標準出力ﾌｧｲﾙ格納ﾌｫﾙﾀﾞ：", "ｼﾞｮﾌﾞｷｭｰﾌｧｲﾙ格納ﾌｫﾙﾀﾞ：",
                          "ｽｹｼﾞｭｰﾙﾌｧｲﾙ格納ﾌｫﾙﾀﾞ："};
  for (int i = 0; i < 4; ++i) {
    folders_[i] = new QLineEdit(this);
    folders_[i]->setMaxLength(255);
    fields->addRow(QString::fromUtf8(names[i]), folders_[i]);
  }
  fields->addRow(QString::fromUtf8("ﾌｪｲﾙｵｰﾊﾞｸﾞﾙｰﾌﾟ："), new QLabel(FromCp932(form.group), this));
  fields->addRow(QString::fromUtf8("切替ﾄﾞﾗｲﾌﾞ："), new QLabel(FromCp932(form.drive), this));
  layout->addLayout(fields);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // QDialog::accept is virtual, so OK runs the checks of the accept below before the dialog
  // closes.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Open fills in defaults and the enabled flags, which Show then copies to the widgets; both need
  // the buttons and edits to exist.
  form_.Open();
  Show();
}

void PropertyDialog::Show() {
  // The type comes from the library or a CSV file and may lie beyond the three buttons; then none
  // is checked.
  if (form_.type < 3) types_[form_.type]->setChecked(true);
  std::string* values[4] = {&form_.log, &form_.out, &form_.que, &form_.sch};
  for (int i = 0; i < 4; ++i) {
    // A folder typed with a character that has no faithful form stays as
    // typed for OK to refuse, not turned into its look-alike.
    if (ToCp932(folders_[i]->text()) != *values[i]) folders_[i]->setText(FromCp932(*values[i]));
    folders_[i]->setEnabled(form_.enabled[i]);
  }
}

// Reads disabled edits too, so a folder kept for another type is not lost.
void PropertyDialog::Take() {
  std::string* values[4] = {&form_.log, &form_.out, &form_.que, &form_.sch};
  for (int i = 0; i < 4; ++i) *values[i] = ToCp932(folders_[i]->text());
}

// Closes the dialog only when both checks pass. Characters are checked before Take, because after
// the conversion to CP932 the typed text could no longer be told from its replacement.
void PropertyDialog::accept() {
  // The folders reach the system as typed.
  const char* names[4] = {"ﾛｸﾞﾌｧｲﾙ格納ﾌｫﾙﾀﾞ", "標準出力ﾌｧｲﾙ格納ﾌｫﾙﾀﾞ", "ｼﾞｮﾌﾞｷｭｰﾌｧｲﾙ格納ﾌｫﾙﾀﾞ", "ｽｹｼﾞｭｰﾙﾌｧｲﾙ格納ﾌｫﾙﾀﾞ"};
  for (int i = 0; i < 4; ++i) {
    const QString refusal = gui::UnfaithfulField({{QString::fromUtf8(names[i]), folders_[i]->text()}});
    // Disabled folders may hold such characters, as the chosen type does not use them.
    if (form_.enabled[i] && !refusal.isEmpty()) {
      effects_.ShowMessage(this, Plain(refusal, gui::MessageKind::Warning));
      folders_[i]->setFocus();
      return;
    }
  }
  Take();
  std::string problem = form_.Accept();
  if (!problem.empty()) {
    effects_.ShowMessage(this, Plain(FromCp932(problem), gui::MessageKind::Error));
    // Accept may already have changed form_, but the edits still show what was typed and the next
    // OK reads them again.
    return;
  }
  QDialog::accept();
}

// Shows the rows the document already has; loading them is left to the caller.
EnvWindow::EnvWindow(EnvDocument* document, gui::Effects& effects, QWidget* parent)
    : QMainWindow(parent), doc_(document), effects_(effects) {
  setWindowTitle(Caption());
  model_ = new QStandardItemModel(this);
  model_->setHorizontalHeaderLabels({QString::fromUtf8("仮想ｺﾝﾋﾟｭｰﾀ名"), QString::fromUtf8("ﾛｸﾞﾌｫﾙﾀﾞ"),
                                     QString::fromUtf8("標準出力ﾌｫﾙﾀﾞ"), QString::fromUtf8("ｼﾞｮﾌﾞｷｭｰﾌｫﾙﾀﾞ"),
                                     QString::fromUtf8("ｽｹｼﾞｭｰﾙﾌｫﾙﾀﾞ"), QString::fromUtf8("切替ﾄﾞﾗｲﾌﾞ"),
                                     QString::fromUtf8("ﾌｪｲﾙｵｰﾊﾞｸﾞﾙｰﾌﾟ")});
  view_ = new QTreeView(this);
  view_->setModel(model_);
  view_->setRootIsDecorated(false);
  // Without sorting, the list's row number equals the document's row index, which EditSelected
  // relies on.
  view_->setSortingEnabled(false);
  const int widths[7] = {120, 100, 100, 100, 100, 80, 120};
  for (int i = 0; i < 7; ++i) view_->setColumnWidth(i, widths[i]);
  connect(view_, &QTreeView::doubleClicked, this, [this] { EditSelected(); });
  setCentralWidget(view_);

  // Has to exist before the menus and the tool bar, which are filled from it.
  actions_ = new gui::CommandActions(Commands(), this, [this](int id) { Run(id); });
  for (const gui::MenuSpec& m : Menus()) menuBar()->addMenu(actions_->BuildMenu(m, this));
  tools_ = addToolBar(QStringLiteral("tools"));
  actions_->Fill(tools_, {kApply, 0, kProperty});
  actions_->SetChecked(kToolBar, true);
  actions_->SetChecked(kStatusBar, true);
  Refresh();
}

void EnvWindow::Run(int command) {
  switch (command) {
    case kApply:
      if (effects_.Confirm(this,
                           Plain(QString::fromUtf8("ORVEX/TAVO TavoTwin Serviceの環境を更新します。よろしいですか？"),
                                 gui::MessageKind::Question, gui::Buttons::YesNo)))
        ApplyAll();
      break;
    case kSaveCsv:
    case kReadCsv: {
      // Through the pickers every file choice uses: the path comes back in
      // CP932 and is opened under the file system's own name.
      static platform::gui::DesktopPickers desktop;
      // The desktop pickers serve only while no others are set.
      platform::gui::Pickers& pickers = pickers_ != nullptr ? *pickers_ : desktop;
      platform::gui::FileRequest r;
      r.owner = this;
      r.caption = Caption().toStdString();
      r.filters = {{"CSVﾌｧｲﾙ (*.csv)", "*.csv"}};
      if (command == kSaveCsv) r.default_suffix = "csv";
      const std::optional<std::string> chosen = command == kSaveCsv ? pickers.SaveFile(r) : pickers.OpenFile(r);
      // No choice or an empty path ends the command without a message.
      if (!chosen || chosen->empty()) break;
      const QString path = QFile::decodeName(QByteArray::fromStdString(platform::SystemPath(*chosen)));
      if (command == kSaveCsv) SaveCsv(path);
      else ReadCsv(path);
      break;
    }
    case kExit: close(); break;
    case kProperty: EditSelected(); break;
    // The bar follows the check mark instead of being flipped, so the two cannot drift apart.
    case kToolBar: tools_->setVisible(actions_->Action(kToolBar)->isChecked()); break;
    case kStatusBar: statusBar()->setVisible(actions_->Action(kStatusBar)->isChecked()); break;
    case kAbout:
      effects_.ShowMessage(this, Plain(QStringLiteral("TAVO/TavoTwinEnv 1.0"), gui::MessageKind::Information));
      break;
    default: break;
  }
}

void EnvWindow::Refresh() {
  // Removing the rows also clears the current index, so a row has to be selected again before its
  // properties can be opened.
  model_->removeRows(0, model_->rowCount());
  for (std::size_t r = 0; r < doc_->rows().size(); ++r) {
    QList<QStandardItem*> items;
    for (const std::string& text : doc_->Columns(r)) {
      auto* item = new QStandardItem(FromCp932(text));
      // Keeps a double click from opening an editor in the cell, since it is meant for the
      // property dialog.
      item->setEditable(false);
      items.push_back(item);
    }
    // The model takes ownership of the items.
    model_->appendRow(items);
  }
}

void EnvWindow::Show(const Message& m) { effects_.ShowMessage(this, m); }

void EnvWindow::EditSelected() {
  QModelIndex index = view_->currentIndex();
  if (!index.isValid()) {
    // This file's literals are UTF-8 (the document's texts are CP932).
    effects_.ShowMessage(this,
                         Plain(QString::fromUtf8("仮想ｺﾝﾋﾟｭｰﾀ名が選択されていません。"), gui::MessageKind::Error));
    return;
  }
  auto row = static_cast<std::size_t>(index.row());
  PropertyDialog dialog(doc_->FormOf(row), effects_, this);
  // The form goes back only after OK, and the list is rebuilt only if TakeForm reports a change.
  if (effects_.RunDialog(dialog) == QDialog::Accepted && doc_->TakeForm(row, dialog.form())) Refresh();
}

bool EnvWindow::ApplyWithProgress(std::vector<Message>* shown) {
  // A modeless box with one centred line says what the apply is doing.
  QDialog box(this);
  box.setObjectName("progress");
  box.setWindowTitle(Caption());
  box.setModal(false);
  auto* line = new QLabel(&box);
  line->setAlignment(Qt::AlignCenter);
  line->setMinimumWidth(280);
  (new QVBoxLayout(&box))->addWidget(line);
  // The function refers to local variables of this call, so it must be removed before they go.
  doc_->on_progress = [&](const std::string& text) {
    // The empty text marks the end of the apply, whether it succeeded or failed.
    if (text.empty()) return box.hide();
    line->setText(FromCp932(text));
    box.show();
    // Apply runs on the window's own thread, so the box is painted only if events are handled
    // here. User input is held back, which keeps a click from starting another command or closing
    // the window halfway.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  };
  const bool ok = doc_->Apply(shown);
  doc_->on_progress = nullptr;
  return ok;
}

// Messages are collected and shown in order once the progress box is gone. No refresh is needed,
// as an apply changes none of the listed texts.
void EnvWindow::ApplyAll() {
  std::vector<Message> shown;
  ApplyWithProgress(&shown);
  for (const Message& m : shown) Show(m);
}

bool EnvWindow::SaveCsv(const QString& path) {
  QFile f(path);
  // Opened without text mode, so the CP932 bytes and the CR LF line ends are written as SaveCsv
  // built them.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  std::string text = doc_->SaveCsv();
  return f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

bool EnvWindow::ReadCsv(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  QByteArray bytes = f.readAll();
  Message error;
  bool ok = doc_->LoadCsv(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), &error);
  if (!ok) Show(error);
  // Needed after a failure as well, because Load empties the rows before it fetches and the list
  // would otherwise show rows that no longer exist.
  Refresh();
  return ok;
}

// Yes closes only after a complete apply; a failed one keeps the window open with the document
// still modified, so the next close asks again. No closes and drops the edits.
void EnvWindow::closeEvent(QCloseEvent* event) {
  if (!doc_->modified()) return event->accept();
  const gui::Answer answer =
      effects_.ShowMessage(this, Plain(QString::fromUtf8("設定が変更されています。ｻｰﾊﾞ環境を更新しますか？"),
                                       gui::MessageKind::Question, gui::Buttons::YesNoCancel));
  if (answer == gui::Answer::Cancel) return event->ignore();
  if (answer == gui::Answer::Yes) {
    std::vector<Message> shown;
    bool ok = ApplyWithProgress(&shown);
    for (const Message& m : shown) Show(m);
    if (!ok) return event->ignore();
  }
  event->accept();
}

}  // namespace tvclenv
