/*
 * Builds the converter's window and carries data between its edits and the conversion logic. A
 * path from a browse box passes TypedPath, is turned into field values in a DialogFields copy or
 * by NetworkFolder, and is then written back to the edits. Start puts all three edits through
 * TypedPath before StartConversion gets them. Messages, the question and the file boxes go through
 * hooks_, which the constructor completes before it connects any button. The widgets hold QString
 * while the logic takes CP932 bytes, so each crossing converts.
 */
#include "commands/tvpanelconv/converter_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "commands/tvpanelconv/dialog_main.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/path/path.h"

namespace tvpanelconv {

namespace gui = platform::gui;

namespace {

// Every file, as its label says: "*.*" here would pass over the names
// without an extension.
constexpr char kAllFiles[] = "すべてのﾌｧｲﾙ(*.*) (*)";

// The message texts are CP932; item fills in the number for messages that name one, such as 208
// with item 2.
QString Text(int n, int item = 0) { return gui::FromCp932(MessageText(n, item)); }

// Returns an empty string on cancel, which the browse methods take as "change nothing".
QString PickFile(QWidget* owner, const QString& title, const QStringList& filters, const QString& start, bool save) {
  QFileDialog d(owner, title);
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setNameFilters(filters);
  d.setDefaultSuffix("tpn");
  d.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  d.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // Only an existing file moves the box to its folder; an empty edit or a target not yet made
  // leaves Qt's own starting directory.
  if (QFileInfo(start).isFile()) d.setDirectory(QFileInfo(start).absolutePath());
  if (gui::Effects::Process().RunDialog(d) != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
  return d.selectedFiles().front();
}

}  // namespace

// The default hooks capture this, so a copy of them must not outlive the dialog. Each hook is
// filled on its own, so a caller can replace some and keep the real boxes for the rest.
ConverterDialog::ConverterDialog(Hooks hooks, QWidget* parent) : QDialog(parent), hooks_(std::move(hooks)) {
  if (!hooks_.show) {
    hooks_.show = [this](int, const QString& text, MessageIcon icon) {
      gui::Effects::Process().ShowMessage(this, gui::PlainMessage("tvpanelconv", text, icon, gui::Buttons::Ok));
    };
  }
  if (!hooks_.ask) {
    hooks_.ask = [this](const QString& text) {
      return gui::Effects::Process().Confirm(
          this, gui::PlainMessage("tvpanelconv", text, gui::MessageKind::Question, gui::Buttons::YesNo));
    };
  }
  if (!hooks_.pick_source) {
    hooks_.pick_source = [this](const QString& start) {
      return PickFile(this, "変換元ファイル指定", {kAllFiles}, start, false);
    };
  }
  if (!hooks_.pick_target) {
    hooks_.pick_target = [this](const QString& start) {
      return PickFile(this, "変換先ファイル指定", {"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", kAllFiles}, start, true);
    };
  }
  if (!hooks_.pick_folder) {
    hooks_.pick_folder = [this](const QString& start) {
      // The box's caption, and its title where the folder list is named.
      QFileDialog d(this, "ディレクトリ名を取得する", QFileInfo(start).isDir() ? start : QString());
      d.setOption(QFileDialog::DontUseNativeDialog);
      d.setFileMode(QFileDialog::Directory);
      d.setOption(QFileDialog::ShowDirsOnly);
      d.setLabelText(QFileDialog::LookIn, "実行ディレクトリ指定");
      if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return QString();
      return d.selectedFiles().front();
    };
  }
  // Read once from the program's folder; each Start of this dialog passes the same table_ on.
  LoadDoubleByteTable(platform::ProgramFolder() + "/tvpanelconv.dbcs", &table_);

  setWindowTitle("tvpanelconv");
  auto* heading = new QLabel("Sﾓﾃﾞﾙﾒﾆｭｰ → ＴPN変換");
  // Takes the address of the edit member because the edit is created here, and a pointer to the
  // browse method so that one lambda can wire all three rows.
  auto make_row = [this](QGridLayout* grid, int row, const char* label, QLineEdit** edit,
                         void (ConverterDialog::*browse)()) {
    auto* l = new QLabel(label);
    *edit = new QLineEdit;
    (*edit)->setMaxLength(256);
    (*edit)->installEventFilter(this);
    // The buddy turns the & of the label into a shortcut: Alt+F, Alt+T and Alt+D move the focus to
    // the row's edit.
    l->setBuddy(*edit);
    auto* b = new QPushButton("参照");
    connect(b, &QPushButton::clicked, this, [this, browse] { (this->*browse)(); });
    grid->addWidget(l, row, 0);
    grid->addWidget(*edit, row, 1);
    grid->addWidget(b, row, 2);
  };
  auto* grid = new QGridLayout;
  make_row(grid, 0, "変換元ﾌｧｲﾙ名(&F)：", &source_, &ConverterDialog::BrowseSource);
  make_row(grid, 1, "変換先ﾌｧｲﾙ名(&T)：", &target_, &ConverterDialog::BrowseTarget);
  make_row(grid, 2, "実行ﾃﾞｨﾚｸﾄﾘ(&D)：", &folder_, &ConverterDialog::BrowseFolder);
  source_->setMinimumWidth(300);
  // The source and the target hold at most 256 bytes in the system's
  // character set; what is typed or chosen beyond that is cut at a whole
  // character.
  for (QLineEdit* e : {source_, target_}) {
    // setMaxLength counts characters, so 200 double-byte ones pass it with 400 bytes; this handler
    // chops them to 128, which is 256 bytes. It also runs for text set by SetFields.
    connect(e, &QLineEdit::textChanged, this, [e](const QString& text) {
      QString cut = text;
      while (!cut.isEmpty() && gui::ToCp932(cut).size() > 256) cut.chop(1);
      // setText raises textChanged again, but the second pass finds nothing to cut and ends the
      // recursion.
      if (cut != text) e->setText(cut);
    });
  }
  other_ = new QCheckBox("ﾕﾆｯﾄ以外も出力(&I)");
  other_->setChecked(true);
  grid->addWidget(other_, 3, 1);
  start_ = new QPushButton("開始");
  // Enter in an edit presses this button.
  start_->setDefault(true);
  auto* quit = new QPushButton("終了");
  auto* help = new QPushButton("ﾍﾙﾌﾟ(&H)");
  auto* clear = new QPushButton("ｸﾘｱ");
  clear->hide();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(start_);
  buttons->addWidget(quit);
  buttons->addWidget(help);
  buttons->addWidget(clear);
  // The layout is installed on the dialog, so the widgets created above without a parent become
  // its children and are deleted with it.
  auto* v = new QVBoxLayout(this);
  v->addWidget(heading);
  v->addLayout(grid);
  v->addLayout(buttons);
  connect(start_, &QPushButton::clicked, this, [this] { Start(); });
  connect(quit, &QPushButton::clicked, this, &QDialog::reject);
  connect(clear, &QPushButton::clicked, this, [this] {
    source_->clear();
    target_->clear();
    folder_->clear();
  });
  connect(help, &QPushButton::clicked, this, [] {
    // Topic 17000 of the suite's help beside the program, when installed.
    const QString file = QString::fromStdString(platform::ProgramFolder()) + "/help/17000.html";
    // Without the help file the button does nothing and shows no message.
    if (QFile::exists(file)) QDesktopServices::openUrl(QUrl::fromLocalFile(file));
  });
  // Comes before the centring, so that the window is placed at its final size.
  adjustSize();
  gui::CenterOnScreen(this);
}

// Sees the events of the three edits, where make_row installs it. The selection waits for a zero
// timer because the mouse press that brings the focus is handled after FocusIn and would clear it
// at once.
bool ConverterDialog::eventFilter(QObject* watched, QEvent* event) {
  // Entering an edit selects its text.
  if (event->type() == QEvent::FocusIn)
    if (auto* e = qobject_cast<QLineEdit*>(watched)) QTimer::singleShot(0, e, &QLineEdit::selectAll);
  // The event is passed on in every case, so the edit still handles its focus itself.
  return QDialog::eventFilter(watched, event);
}

// A right click on an edit opens the edit's own menu, so this serves the rest of the dialog.
void ConverterDialog::contextMenuEvent(QContextMenuEvent* event) {
  // The system menu's version entry, as a context menu of the dialog.
  QMenu menu(this);
  menu.addAction("ﾊﾞｰｼﾞｮﾝ情報 (&A)...", this, [this] { ShowVersion(); });
  menu.exec(event->globalPos());
}

void ConverterDialog::ShowVersion() {
  gui::Effects::Process().ShowMessage(
      this, gui::PlainMessage("tvpanelconv のﾊﾞｰｼﾞｮﾝ情報", "tvpanelconv  Sﾓﾃﾞﾙﾒﾆｭｰ → ＴPN変換\nVersion 07.20",
                              gui::MessageKind::Information, gui::Buttons::Ok));
}

// ToCp932 may replace a character that has no CP932 form, which is why Start calls this only after
// TypedPath has accepted all three edits.
DialogFields ConverterDialog::Fields() const {
  DialogFields f;
  f.source = gui::ToCp932(source_->text());
  f.target = gui::ToCp932(target_->text());
  f.folder = gui::ToCp932(folder_->text());
  f.other_items = other_->isChecked();
  return f;
}

// Leaves the check box alone, since neither SourceChosen nor TargetChosen changes other_items.
void ConverterDialog::SetFields(const DialogFields& f) {
  source_->setText(gui::FromCp932(f.source));
  target_->setText(gui::FromCp932(f.target));
  folder_->setText(gui::FromCp932(f.folder));
}

// An empty text passes, so that a missing name is reported by StartConversion with its own
// message, such as 202 for the source.
bool ConverterDialog::TypedPath(const QString& name, const QString& text, std::string* cp932) {
  const QString refusal = gui::UnfaithfulField({{name, text}});
  if (refusal.isEmpty()) return gui::ToCp932Exact(text, cp932);
  // The refusal is not one of the numbered messages, hence the 0.
  hooks_.show(0, refusal, MessageIcon::Warning);
  return false;
}

// Replaces all three edits, including a target typed earlier: a.mnu in a folder shared as MENUS on
// HOSTA gives \\HOSTA\MENUS\a.mnu, \\HOSTA\MENUS\a.tpn and \\HOSTA\MENUS.
void ConverterDialog::BrowseSource() {
  const QString chosen = hooks_.pick_source(source_->text());
  std::string path;
  if (chosen.isEmpty() || !TypedPath("ファイル名", chosen, &path)) return;
  DialogFields f = Fields();
  SourceChosen(path, &f);
  SetFields(f);
}

// Replaces the target and the execution folder; the source goes through the DialogFields copy with
// its value kept.
void ConverterDialog::BrowseTarget() {
  const QString chosen = hooks_.pick_target(target_->text());
  std::string path;
  if (chosen.isEmpty() || !TypedPath("ファイル名", chosen, &path)) return;
  DialogFields f = Fields();
  TargetChosen(path, &f);
  SetFields(f);
}

void ConverterDialog::BrowseFolder() {
  // A network path of this computer starts the box at its local folder.
  const QString start = gui::FromCp932(OpenablePath(gui::ToCp932(folder_->text())));
  const QString chosen = hooks_.pick_folder(start);
  std::string path;
  if (chosen.isEmpty() || !TypedPath("ディレクトリ名", chosen, &path)) return;
  // A folder inside a share is shown in its network form; the source and the target stay as they
  // are.
  folder_->setText(gui::FromCp932(NetworkFolder(path)));
}

void ConverterDialog::Start() {
  // The three names reach the system (or the menu's programs) as typed:
  // one without a faithful CP932 form is refused, naming it.
  std::string typed;
  for (auto [edit, name] :
       {std::pair{source_, "変換元ﾌｧｲﾙ名"}, std::pair{target_, "変換先ﾌｧｲﾙ名"}, std::pair{folder_, "実行ﾃﾞｨﾚｸﾄﾘ"}}) {
    // Only the verdict matters here, as Fields() converts the texts again below. The first refused
    // edit ends the start, so at most one refusal is shown.
    if (!TypedPath(name, edit->text(), &typed)) {
      edit->setFocus();
      edit->selectAll();
      return;
    }
  }
  DialogHooks h;
  // StartConversion reports bare numbers; the text and the icon are added here.
  h.show = [this](int n, int item) { hooks_.show(n, Text(n, item), MessageIconOf(n)); };
  h.overwrite = [this] { return hooks_.ask(Text(400)); };
  const DialogFocus focus = StartConversion(Fields(), table_, h);
  // kNone covers success, a "No" to replacing the target and a failed conversion alike; the focus
  // then stays where it is.
  QLineEdit* to = focus == DialogFocus::kSource ? source_ : focus == DialogFocus::kTarget ? target_ : nullptr;
  if (to) {
    to->setFocus();
    to->selectAll();
  }
}

int RunConverterDialog(int argc, char** argv) {
  // Has to come before QApplication, whose constructor aborts the process when it cannot reach a
  // display.
  platform::gui::ExitWithoutDisplay(argc, argv);
  QApplication app(argc, argv);
  ConverterDialog d;
  d.exec();
  // The exit code does not tell whether anything was converted.
  return 0;
}

}  // namespace tvpanelconv
