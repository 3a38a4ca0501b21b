/*
 * Runs the modal file and folder dialogs behind a C interface and hands the chosen path back as
 * CP932 bytes in the caller's buffer. A choice passes through gui::ChosenPath, which must yield a
 * CP932 form, then through NetworkFileForm or NetworkFolderForm, and last through GiveBack, the
 * only writer of that buffer. FolderDialog leaves the decision on a typed folder to FolderPick and
 * keeps the accepted text for its caller. Both pickers call the hook once their dialog is built
 * and before exec(), and turn exceptions into the result 0.
 */
#include "libs/tvdialogs/file_pickers.h"

#include <cstring>
#include <optional>
#include <string>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>

#include "libs/tvdialogs/path_choice.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace tvdialogs {

namespace gui = platform::gui;

namespace {

// Null means no hook. exec() blocks, so a hook has to arm its timers and return before the dialog
// runs.
void (*g_on_open)(QDialog*) = nullptr;

// "label(*.a;*.b)" with "*.a;*.b" as a filter of Qt's file dialog, which
// reads blank-separated patterns from the last parentheses; "*.*" stands
// for every file, as it does on the system the patterns come from.
QString NameFilter(const std::string& label_cp932, const std::string& patterns) {
  QString label = gui::FromCp932(label_cp932);
  // "実行ﾌｧｲﾙ(*.exe;*.bat)" loses its own pattern list here and comes back as "実行ﾌｧｲﾙ (*.exe
  // *.bat)". With open > 0, a label that starts with its last parenthesis stays whole instead of
  // becoming empty.
  const int open = label.lastIndexOf('(');
  if (open > 0 && label.endsWith(')')) label = label.left(open);
  QStringList qt;
  for (const QString& p : gui::FromCp932(patterns).split(';', Qt::SkipEmptyParts))
    qt << (p.trimmed() == "*.*" ? QStringLiteral("*") : p.trimmed());
  return label.trimmed() + " (" + qt.join(' ') + ")";
}

// False leaves out untouched, so the caller's text survives. The size must stay below
// kPickerPathBuffer because the closing NUL is copied too.
bool GiveBack(const std::string& path, char* out) {
  if (path.empty() || path.size() >= kPickerPathBuffer) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

// The folder picker: the folder path, the folder list and the drive list;
// OK accepts only an existing folder.
class FolderDialog : public QDialog {
 public:
  FolderDialog(QWidget* owner, const std::string& initial) : QDialog(owner), pick_(initial) {
    setWindowTitle("ディレクトリ参照");
    auto* path_label = new QLabel("ディレクトリ(&D):");
    edit_ = new QLineEdit(gui::FromCp932(initial));
    edit_->setMaxLength(255);
    path_label->setBuddy(edit_);
    model_ = new QFileSystemModel(this);
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
    model_->setRootPath("/");
    tree_ = new QTreeView;
    tree_->setModel(model_);
    for (int c = 1; c < model_->columnCount(); ++c) tree_->hideColumn(c);
    tree_->setHeaderHidden(true);
    auto* drive_label = new QLabel("ドライブ(&V):");
    drives_ = new QComboBox;
    drives_->addItem("/");
    drives_->addItem(QDir::homePath());
    drive_label->setBuddy(drives_);
    auto* ok = new QPushButton("OK");
    ok->setDefault(true);
    auto* cancel = new QPushButton("ｷｬﾝｾﾙ");
    auto* grid = new QGridLayout(this);
    grid->addWidget(path_label, 0, 0);
    grid->addWidget(edit_, 1, 0);
    grid->addWidget(tree_, 2, 0);
    grid->addWidget(drive_label, 3, 0);
    grid->addWidget(drives_, 4, 0);
    grid->addWidget(ok, 0, 1, 2, 1, Qt::AlignTop);
    grid->addWidget(cancel, 2, 1, Qt::AlignTop);
    resize(420, 360);
    // The connections are made only after this first selection, so it cannot overwrite the initial
    // text in edit_. A path unknown to the model just skips the selection.
    const QModelIndex start = model_->index(edit_->text());
    if (start.isValid()) {
      tree_->setCurrentIndex(start);
      tree_->scrollTo(start);
    }
    // A tree selection replaces the text, but pick_ learns of it only when it has an exact CP932
    // form; otherwise the remembered folder stays as it was.
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& i) {
      edit_->setText(model_->filePath(i));
      std::string cp932;
      if (gui::ToCp932Exact(edit_->text(), &cp932)) pick_.Selected(cp932);
    });
    // Moving the current index fires the handler above, so choosing a drive also updates the text
    // and pick_.
    connect(drives_, &QComboBox::currentTextChanged, this, [this](const QString& root) {
      const QModelIndex i = model_->index(root);
      if (i.isValid()) tree_->setCurrentIndex(i);
    });
    connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    gui::CenterOnScreen(this);
  }
  const std::string& chosen() const { return chosen_; }
  QLineEdit* edit() const { return edit_; }

  void OnOk() {
    // A folder with no faithful CP932 form is refused, never swapped for
    // a look-alike; the dialog stays open.
    const std::optional<std::string> typed = gui::ChosenPath(this, edit_->text());
    if (!typed) return;
    const FolderPick::Answer a = pick_.Ok(*typed);
    if (a.outcome == FolderPick::Outcome::kAccepted) {
      // Set before accept(), so that chosen() is valid once exec() returns Accepted.
      chosen_ = a.text;
      accept();
      return;
    }
    // Both remaining outcomes keep the dialog open and replace the typed text: kRestored with the
    // remembered folder and no message, kRefused with the initial folder after a warning.
    if (a.outcome == FolderPick::Outcome::kRefused) {
      static const gui::StringTable kTable(kPickerCaption, "", {{1, kBadFolderText}});
      gui::ShowNumberedMessage(this, kTable, 1, gui::MessageKind::Warning);
    }
    edit_->setText(gui::FromCp932(a.text));
  }

 private:
  FolderPick pick_;
  QLineEdit* edit_;
  QFileSystemModel* model_;
  QTreeView* tree_;
  QComboBox* drives_;
  std::string chosen_;
};

}  // namespace

// Tests reach each open picker through this hook.
void SetPickerHook(void (*hook)(QDialog*)) { g_on_open = hook; }

}  // namespace tvdialogs

using namespace tvdialogs;

extern "C" {

int32_t TavoJobReference(void* owner, char* path, const char* title, const char* filter, int32_t index) {
  if (path == nullptr) return 0;
  try {
    const auto pairs = FilterPairs(filter);
    // The default filter has two pairs, so an index of 5 becomes 1 and -3 becomes 0. A caller's
    // own filter is not clamped: an index outside it leaves the selection to Qt.
    if (filter == nullptr) index = index < 0 ? 0 : (index > 1 ? 1 : index);
    QStringList filters;
    for (const auto& [label, patterns] : pairs) filters << NameFilter(label, patterns);
    QFileDialog dlg(static_cast<QWidget*>(owner));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setWindowTitle(title ? gui::FromCp932(title) : QStringLiteral("開く"));
    dlg.setNameFilters(filters);
    if (index >= 0 && index < filters.size()) dlg.selectNameFilter(filters[index]);
    // The labels of the system's open box, in the suite's language.
    dlg.setLabelText(QFileDialog::LookIn, "ファイルの場所:");
    dlg.setLabelText(QFileDialog::FileName, "ファイル名(&N):");
    dlg.setLabelText(QFileDialog::FileType, "ファイルの種類:");
    dlg.setLabelText(QFileDialog::Accept, "開く(&O)");
    dlg.setLabelText(QFileDialog::Reject, "キャンセル");
    if (g_on_open) g_on_open(&dlg);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return 0;
    const std::optional<std::string> chosen = gui::ChosenPath(dlg.parentWidget(), dlg.selectedFiles().front());
    // No CP932 form ends the call as a cancel does, with path unchanged.
    if (!chosen) return 0;
    // The error is dropped: AutoUncOn answers true when the installation folder cannot be read, so
    // the conversion still runs then.
    int32_t error = 0;
    const std::string result = NetworkFileForm(*chosen, AutoUncOn(&error), NtFamily());
    return GiveBack(result, path) ? 1 : 0;
  } catch (...) {
    // Exceptions must not cross the C interface; a failure reads as a cancel.
    return 0;
  }
}

int32_t TavoGetDirectory(void* owner, char* path) {
  if (path == nullptr) return 0;
  try {
    // One reading of nt serves both directions, so the start and the result follow the same rules.
    const bool nt = NtFamily();
    // strnlen bounds the read even when path holds no NUL within the buffer size. A share path of
    // this computer becomes the local folder that the dialog shows.
    const std::string initial = InitialFolder(std::string(path, strnlen(path, kPickerPathBuffer - 1)), nt);
    FolderDialog dlg(static_cast<QWidget*>(owner), initial);
    if (g_on_open) g_on_open(&dlg);
    if (dlg.exec() != QDialog::Accepted) return 0;
    int32_t error = 0;
    const std::string result = NetworkFolderForm(dlg.chosen(), AutoUncOn(&error), nt);
    return GiveBack(result, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t TavoGetAutoUNC(int32_t* error) {
  int32_t e = 0;
  const bool on = AutoUncOn(&e);
  if (error) *error = e;
  return on ? 1 : 0;
}

int32_t TavoGetOSVersion(void) { return NtFamily() ? 1 : 0; }

}  // extern "C"
