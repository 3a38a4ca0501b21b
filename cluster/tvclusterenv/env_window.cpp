/*
 * Shows the document's rows in a read-only list and edits one row at a time in a modal dialog. The
 * dialog works on its own copy of the row's form, so an edit reaches the document only when OK
 * passes the form's check and TakeForm gets the result. Refresh rebuilds the list from the
 * document after an edit or a CSV load. Apply runs from the menu or on closing with changes, and
 * its messages are shown once it has returned.
 */
#include "env_window.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "platform/gui/gui.h"

namespace tvclenv {

using platform::gui::FromCp932;
using platform::gui::ToCp932;

namespace {

QString Caption() { return QStringLiteral("TAVO/TavoTwinEnv"); }

}  // namespace

PropertyDialog::PropertyDialog(const PropertyForm& form, QWidget* parent) : QDialog(parent), form_(form) {
  setWindowTitle(QString::fromUtf8("%1 のﾌﾟﾛﾊﾟﾃｨ").arg(FromCp932(form.vcom)));
  auto* layout = new QVBoxLayout(this);
  auto* box = new QGroupBox(QString::fromUtf8("ｻｰﾊﾞ種別："), this);
  auto* radios = new QVBoxLayout(box);
  // The position here is the type number: button i passes i to Choose, and Show checks
  // types_[form_.type]. A reordered label would select another type than the one it names.
  const char* labels[3] = {"TAVOｻｰﾊﾞ", "稼働ﾏｼﾝ", "使用しない"};
  for (int i = 0; i < 3; ++i) {
    types_[i] = new QRadioButton(QString::fromUtf8(labels[i]), box);
    radios->addWidget(types_[i]);
    connect(types_[i], &QRadioButton::clicked, this, [this, i] {
      // Take comes first because Show rewrites every folder field from form_; text typed since the
      // last Show would be lost otherwise. Show's setChecked does not emit clicked, so this
      // handler does not set itself off again.
      Take();
      form_.Choose(static_cast<DWORD>(i));
      Show();
    });
  }
  layout->addWidget(box);
  auto* fields = new QFormLayout();
  // Same order as the values arrays in Show and Take and as form_.enabled: index 2, for example,
  // is form_.que in each.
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
  // accept is virtual, so OK reaches the override below with its check, although QDialog's is
  // named here.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Show needs all the widgets and the state that Open leaves in form_, so it comes last.
  form_.Open();
  Show();
}

void PropertyDialog::Show() {
  // A type of 3 or more has no button and would index past types_. Checking one button clears the
  // others, since radio buttons of one parent exclude each other.
  if (form_.type < 3) types_[form_.type]->setChecked(true);
  std::string* values[4] = {&form_.log, &form_.out, &form_.que, &form_.sch};
  for (int i = 0; i < 4; ++i) {
    folders_[i]->setText(FromCp932(*values[i]));
    folders_[i]->setEnabled(form_.enabled[i]);
  }
}

void PropertyDialog::Take() {
  std::string* values[4] = {&form_.log, &form_.out, &form_.que, &form_.sch};
  for (int i = 0; i < 4; ++i) *values[i] = ToCp932(folders_[i]->text());
}

// An empty result from form_.Accept lets the dialog close. Otherwise the early return keeps it
// open with the user's input still in the fields.
void PropertyDialog::accept() {
  Take();
  std::string problem = form_.Accept();
  if (!problem.empty()) {
    QMessageBox::critical(this, Caption(), FromCp932(problem));
    return;
  }
  QDialog::accept();
}

// The document is kept by pointer and not owned, so it has to outlive the window.
EnvWindow::EnvWindow(EnvDocument* document, QWidget* parent) : QMainWindow(parent), doc_(document) {
  setWindowTitle(Caption());
  model_ = new QStandardItemModel(this);
  model_->setHorizontalHeaderLabels({QString::fromUtf8("仮想ｺﾝﾋﾟｭｰﾀ名"), QString::fromUtf8("ﾛｸﾞﾌｫﾙﾀﾞ"),
                                     QString::fromUtf8("標準出力ﾌｫﾙﾀﾞ"), QString::fromUtf8("ｼﾞｮﾌﾞｷｭｰﾌｫﾙﾀﾞ"),
                                     QString::fromUtf8("ｽｹｼﾞｭｰﾙﾌｫﾙﾀﾞ"), QString::fromUtf8("切替ﾄﾞﾗｲﾌﾞ"),
                                     QString::fromUtf8("ﾌｪｲﾙｵｰﾊﾞｸﾞﾙｰﾌﾟ")});
  view_ = new QTreeView(this);
  view_->setModel(model_);
  view_->setRootIsDecorated(false);
  // Rows have to stay in document order, since EditSelected uses the view's row number as the
  // document's index.
  view_->setSortingEnabled(false);
  const int widths[7] = {120, 100, 100, 100, 100, 80, 120};
  for (int i = 0; i < 7; ++i) view_->setColumnWidth(i, widths[i]);
  connect(view_, &QTreeView::doubleClicked, this, [this] { EditSelected(); });
  setCentralWidget(view_);

  QMenu* file = menuBar()->addMenu(QString::fromUtf8("ﾌｧｲﾙ(&F)"));
  connect(file->addAction(QString::fromUtf8("ｻｰﾋﾞｽ環境を更新(&U)")), &QAction::triggered, this, [this] {
    if (QMessageBox::question(this, Caption(),
                              QString::fromUtf8("ORVEX/TAVO TavoTwin Serviceの環境を更新します。よろしいですか？")) ==
        QMessageBox::Yes)
      ApplyAll();
  });
  connect(file->addAction(QString::fromUtf8("CSV形式で保存(&S)...")), &QAction::triggered, this, [this] {
    QString path = QFileDialog::getSaveFileName(this, Caption(), {}, QString::fromUtf8("CSVﾌｧｲﾙ (*.csv)"));
    // An empty path means the dialog was cancelled. The suffix test is case-sensitive: "a" becomes
    // "a.csv" and "a.CSV" becomes "a.CSV.csv".
    if (!path.isEmpty()) SaveCsv(path.endsWith(".csv") ? path : path + ".csv");
  });
  connect(file->addAction(QString::fromUtf8("CSV形式の読み込み(&R)...")), &QAction::triggered, this, [this] {
    QString path = QFileDialog::getOpenFileName(this, Caption(), {}, QString::fromUtf8("CSVﾌｧｲﾙ (*.csv)"));
    if (!path.isEmpty()) ReadCsv(path);
  });
  file->addSeparator();
  // close goes through closeEvent, so unapplied changes are asked about here too.
  connect(file->addAction(QString::fromUtf8("終了(&X)")), &QAction::triggered, this, &QWidget::close);
  QMenu* edit = menuBar()->addMenu(QString::fromUtf8("編集(&E)"));
  connect(edit->addAction(QString::fromUtf8("ﾌﾟﾛﾊﾟﾃｨ(&P)...")), &QAction::triggered, this, [this] { EditSelected(); });
  QToolBar* tools = addToolBar(QStringLiteral("tools"));
  QMenu* show = menuBar()->addMenu(QString::fromUtf8("表示(&V)"));
  QAction* tb = show->addAction(QString::fromUtf8("ﾂｰﾙ ﾊﾞｰ(&T)"));
  tb->setCheckable(true);
  tb->setChecked(true);
  connect(tb, &QAction::toggled, tools, &QWidget::setVisible);
  QAction* sb = show->addAction(QString::fromUtf8("ｽﾃｰﾀｽ ﾊﾞｰ(&S)"));
  sb->setCheckable(true);
  sb->setChecked(true);
  connect(sb, &QAction::toggled, statusBar(), &QWidget::setVisible);
  QMenu* help = menuBar()->addMenu(QString::fromUtf8("ﾍﾙﾌﾟ(&H)"));
  connect(help->addAction(QString::fromUtf8("ﾊﾞｰｼﾞｮﾝ情報(&A)...")), &QAction::triggered, this, [this] {
    QMessageBox::about(this, Caption(), QStringLiteral("TAVO/TavoTwinEnv 1.0"));
  });
  Refresh();
}

void EnvWindow::Refresh() {
  // removeRows keeps the header labels; clear() would drop them as well.
  model_->removeRows(0, model_->rowCount());
  for (std::size_t r = 0; r < doc_->rows().size(); ++r) {
    QList<QStandardItem*> items;
    for (const std::string& text : doc_->Columns(r)) {
      auto* item = new QStandardItem(FromCp932(text));
      // Otherwise a double click would also start the in-place editor, whose text would change the
      // model but not the document.
      item->setEditable(false);
      items.push_back(item);
    }
    model_->appendRow(items);
  }
}

void EnvWindow::Show(const Message& m) {
  QString text = FromCp932(m.text);
  switch (m.kind) {
    case Message::kError: QMessageBox::critical(this, Caption(), text); break;
    case Message::kWarning: QMessageBox::warning(this, Caption(), text); break;
    default: QMessageBox::information(this, Caption(), text); break;
  }
}

void EnvWindow::EditSelected() {
  QModelIndex index = view_->currentIndex();
  if (!index.isValid()) {
    Show({Message::kError, "仮想ｺﾝﾋﾟｭｰﾀ名が選択されていません。"});
    return;
  }
  auto row = static_cast<std::size_t>(index.row());
  PropertyDialog dialog(doc_->FormOf(row), this);
  // The form is handed over only after OK; a cancelled dialog takes its copy with it. When
  // TakeForm gives false the list stays as it is.
  if (dialog.exec() == QDialog::Accepted && doc_->TakeForm(row, dialog.form())) Refresh();
}

void EnvWindow::ApplyAll() {
  statusBar()->showMessage(QString::fromUtf8("設定を保存しています..."));
  std::vector<Message> shown;
  doc_->Apply(&shown);
  statusBar()->clearMessage();
  for (const Message& m : shown) Show(m);
}

// False when the file cannot be opened or the write takes fewer bytes than the text has. Opening
// empties an existing file.
bool EnvWindow::SaveCsv(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  std::string text = doc_->SaveCsv();
  return f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

bool EnvWindow::ReadCsv(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  QByteArray bytes = f.readAll();
  Message error;
  // The explicit length keeps a zero byte in the file from ending the text early.
  bool ok = doc_->LoadCsv(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())), &error);
  if (!ok) Show(error);
  // Runs after a failed load too, so that the list matches whatever rows the document then holds.
  Refresh();
  return ok;
}

// Cancel, or Yes with an Apply that fails, keeps the window open. No closes it with the changes
// unapplied.
void EnvWindow::closeEvent(QCloseEvent* event) {
  if (!doc_->modified()) return event->accept();
  auto answer = QMessageBox::question(this, Caption(),
                                      QString::fromUtf8("設定が変更されています。ｻｰﾊﾞ環境を更新しますか？"),
                                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  if (answer == QMessageBox::Cancel) return event->ignore();
  if (answer == QMessageBox::Yes) {
    std::vector<Message> shown;
    bool ok = doc_->Apply(&shown);
    for (const Message& m : shown) Show(m);
    if (!ok) return event->ignore();
  }
  event->accept();
}

}  // namespace tvclenv
