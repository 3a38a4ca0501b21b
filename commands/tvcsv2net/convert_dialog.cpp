/*
 * Converts one CSV file to a job-net file from a Qt dialog. A click on 開始 turns both fields into
 * CP932, hands them to StartConversion and moves the focus to the field it returns.
 * StartConversion touches no widget: its messages, the conversion and the share lookup go through
 * StartHooks, which ConvertDialog fills with message boxes, TvNetConvert and ShareToLocalPath. Its
 * checks run in a fixed order and nothing is written before they pass; an existing destination is
 * then confirmed and backed up before it is converted over. Names are CP932 up to Cp932ToSystem
 * and in the system's characters after it.
 */
#include "commands/tvcsv2net/convert_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QAction>
#include <QDialog>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "libs/TAVO/tavo.h"
#include "libs/tvnetconv/tvnetconv.h"
#include "platform/base/machine.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/gui/messages.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace tvcsv2net {

namespace gui = platform::gui;

namespace {

// Paths here are in the system's characters (the start converts the
// CP932 names of the fields once).
bool IsFile(const std::string& p) {
  // stat follows symbolic links, so a link to a regular file passes. Any failure of stat counts as
  // "no file".
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A field's CP932 text as the system names it; false for one it cannot
// name as typed.
bool SystemName(const QString& field, std::string* system) {
  std::string cp932;
  // The second step runs only when the first succeeded, so a text that CP932 cannot hold exactly
  // never reaches the system's form.
  return gui::ToCp932Exact(field, &cp932) && platform::Cp932ToSystem(cp932, system);
}

// A share path of this computer becomes its local path.
void Localize(std::string* path, const StartHooks& h) {
  // The closing backslash belongs to the prefix: without it \\THISHOST2\x would match the computer
  // THISHOST.
  const std::string prefix = "\\\\" + h.computer + "\\";
  if (h.computer.empty() || !platform::StartsWithNoCase(*path, prefix) || !h.shareToPath) return;
  // The result is not needed: a path that the hook cannot convert goes on as typed and meets the
  // same checks as any other name.
  h.shareToPath(path);
}

}  // namespace

std::string BackupName(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A full stop counts only in the last part of the path: "/a.d/net" becomes "/a.d/net.bak", while
  // "/a/net.jnt" becomes "/a/net.bak". A path that starts with its only full stop keeps its text,
  // so ".jnt" gives ".jnt.bak".
  if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash)) return path + ".bak";
  return path.substr(0, dot) + ".bak";
}

bool CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_TRUNC drops the content of an older backup. O_NOFOLLOW makes the open fail when the target
  // is itself a symbolic link, so the copy never overwrites the file that such a link leads to.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = out >= 0;
  char buf[65536];
  // Signed, because read returns -1 on an error. In the loop a write shorter than the chunk counts
  // as a failure and is not continued.
  ssize_t n = 0;
  while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = ::write(out, buf, static_cast<std::size_t>(n)) == n;
  // The loop ends alike at the end of the file (0) and on a read error (-1); this tells them
  // apart.
  ok = ok && n >= 0;
  // close can be the first call to report a failed write, so its result decides too.
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

std::string ProposedDestination(const std::string& source) {
  // Only a full stop exactly four characters from the end counts: "net.csv" has it at index 3 and
  // gives "net.jnt", but index 4 of "net.data" is "d", so that name becomes "net.data.jnt".
  if (source.size() >= 4 && source[source.size() - 4] == '.') return source.substr(0, source.size() - 4) + ".jnt";
  return source + ".jnt";
}

bool ShareToLocalPath(std::string* path) {
  // The library changes the path in place, in a buffer of fixed size. The zero fill also ends the
  // string, since std::string::copy adds no terminator; the longest path accepted is therefore 511
  // bytes.
  char buf[512] = {};
  if (path->size() >= sizeof buf) return false;
  path->copy(buf, sizeof buf - 1);
  // *path is assigned only after a success, so the caller keeps its own text when this returns
  // false.
  if (!TAV_bShareToPath(buf)) return false;
  *path = buf;
  return true;
}

std::unique_ptr<QDialog> MakeVersionDialog(QWidget* parent) {
  auto d = std::make_unique<QDialog>(parent);
  d->setWindowTitle(QStringLiteral("tvcsv2netのﾊﾞｰｼﾞｮﾝ情報"));
  std::string version;
  platform::RegKey product;
  // If the key or the value cannot be read the box still opens, with "Version " and nothing after
  // it.
  if (product.Open(platform::RegRoot::LocalMachine, platform::kProductKey) != 0 ||
      product.GetString("CurrentVersion", &version) != 0)
    version.clear();
  auto* l = new QVBoxLayout(d.get());
  auto* name = new QLabel(QStringLiteral("tvcsv2net"), d.get());
  name->setObjectName("program");
  auto* ver = new QLabel(QStringLiteral("Version ") + gui::FromCp932(version), d.get());
  // The object name lets findChild reach this label without depending on its text.
  ver->setObjectName("version");
  auto* ok = new QPushButton(QStringLiteral("OK"), d.get());
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, d.get(), &QDialog::accept);
  l->addWidget(name);
  l->addWidget(ver);
  l->addWidget(ok, 0, Qt::AlignRight);
  return d;
}

Field StartConversion(std::string source, std::string destination, const StartHooks& h) {
  if (source.empty()) {
    h.show(3, 75);
    return Field::Source;
  }
  // Both names reach the system as typed, in its own characters; one it
  // cannot name so is refused as a wrong name.
  Localize(&source, h);
  std::string system_source;
  if (!platform::Cp932ToSystem(source, &system_source) || !IsFile(system_source)) {
    h.show(3, 77);
    return Field::Source;
  }
  if (destination.empty()) {
    h.show(3, 76);
    return Field::Destination;
  }
  // A share path of this computer names a local folder, which is the one
  // that must exist.
  Localize(&destination, h);
  std::string system_destination;
  if (!platform::Cp932ToSystem(destination, &system_destination)) {
    h.show(3, 87);
    return Field::Destination;
  }
  std::size_t slash = system_destination.rfind('/');
  // The folder comes from the last slash: "n.jnt" gives ".", "/n.jnt" gives "/" (the slash at
  // index 0 is kept) and "/a/n.jnt" gives "/a".
  std::string folder = slash == std::string::npos ? "." : system_destination.substr(0, slash == 0 ? 1 : slash);
  if (!IsFolder(folder)) {
    h.show(3, 87);
    return Field::Destination;
  }
  std::string name = slash == std::string::npos ? system_destination : system_destination.substr(slash + 1);
  // A destination such as "/a/" passes the folder check but leaves no file name after the slash.
  if (name.empty()) {
    h.show(3, 76);
    return Field::Destination;
  }
  // The length is tested first because size() - 4 would wrap around for a shorter name.
  if (name.size() < 4 || !platform::EqualsNoCase(name.substr(name.size() - 4), ".jnt")) {
    h.show(4, 78);
    return Field::Destination;
  }
  struct stat st {};
  if (::stat(system_destination.c_str(), &st) == 0) {
    // A No ends the start without a refused field, so the focus stays where it is.
    if (!h.show(2, 400)) return Field::None;
    // Room for the backup copy on the destination's file system.
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) {
      h.show(4, 51);
      return Field::None;
    }
    // f_bavail counts blocks of f_frsize bytes that an unprivileged process may use. With 10
    // blocks of 4096 bytes a file of 40960 bytes still fits and one of 40961 does not. The casts
    // keep the product in 64 bits.
    if (static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < static_cast<unsigned long long>(st.st_size)) {
      h.show(3, 250);
      return Field::None;
    }
    // The copy has to succeed before the conversion may write to the destination; otherwise the
    // old job net would have no backup.
    if (!CopyFile(system_destination, BackupName(system_destination))) {
      h.show(4, 51);
      return Field::None;
    }
  }
  // The conversion runs while the arguments are evaluated, before the message appears. Only a
  // result of 1 is reported as converted; any other value gives 304.
  h.show(1, h.convert(system_source, system_destination) == 1 ? 300 : 304);
  return Field::None;
}

namespace {

// Built at the first call and shared from then on. A number passed to the show hook is looked up
// here, so a new message in StartConversion needs an entry in this table.
const gui::StringTable& Messages() {
  static const gui::StringTable table("tvcsv2net", "<CJ%03d>",
                                      {{51, "ファイルの読み込みに失敗しました。<CJ%03d>"},
                                       {75, "変換元ファイル名を入力してください。<CJ%03d>"},
                                       {76, "変換先ファイル名を入力してください。<CJ%03d>"},
                                       {77, "変換元ファイル名が誤っています。<CJ%03d>"},
                                       {78, "変換先JNTファイル名が誤っています。<CJ%03d>"},
                                       {87, "変換先ディレクトリ名が誤っています。<CJ%03d>"},
                                       {250, "指定ドライブに十分な空き容量がありません。<CJ%03d>"},
                                       {300, "変換処理は終了しました。<CJ%03d>"},
                                       {304, "変換処理を中止しました。<CJ%03d>"},
                                       {305, "変換処理を全強制終了します。<CJ%03d>"},
                                       {400, "既に存在するファイルです。上書きしてもよろしいですか？<CJ%03d>"}});
  return table;
}

// Builds the widgets and wires their signals in the constructor. The widgets are children of the
// dialog, which deletes them. The hooks capture this and are kept in a member, so they do not
// outlive the dialog through hooks_.
class ConvertDialog : public QDialog {
 public:
  ConvertDialog(gui::Effects& effects, std::string computer, QString helpFile)
      : effects_(effects), helpFile_(std::move(helpFile)) {
    setWindowTitle(QStringLiteral("tvcsv2net"));
    auto* g = new QGridLayout(this);
    g->addWidget(new QLabel(QStringLiteral("CSV → ＪNT変換"), this), 0, 0, 1, 3);
    source_ = new QLineEdit(this);
    dest_ = new QLineEdit(this);
    source_->setMaxLength(256);
    dest_->setMaxLength(256);
    auto* browseSource = new QPushButton(QStringLiteral("参照"), this);
    auto* browseDest = new QPushButton(QStringLiteral("参照"), this);
    g->addWidget(new QLabel(QStringLiteral("変換元ﾌｧｲﾙ名(&F)："), this), 1, 0);
    g->addWidget(source_, 1, 1);
    g->addWidget(browseSource, 1, 2);
    g->addWidget(new QLabel(QStringLiteral("変換先ﾌｧｲﾙ名(&T)："), this), 2, 0);
    g->addWidget(dest_, 2, 1);
    g->addWidget(browseDest, 2, 2);
    auto* start = new QPushButton(QStringLiteral("開始"), this);
    auto* close = new QPushButton(QStringLiteral("終了"), this);
    auto* help = new QPushButton(QStringLiteral("ﾍﾙﾌﾟ(&H)"), this);
    start->setDefault(true);
    g->addWidget(start, 3, 0);
    g->addWidget(close, 3, 1);
    g->addWidget(help, 3, 2);
    hooks_.computer = std::move(computer);
    // Kind 2 gets Yes and No, the other kinds a single OK. A kind other than 1, 2 or 4 is shown as
    // a warning, which is how 3 is handled.
    hooks_.show = [this](int kind, int number) {
      gui::MessageKind k = kind == 2   ? gui::MessageKind::Question
                           : kind == 4 ? gui::MessageKind::Error
                           : kind == 1 ? gui::MessageKind::Information
                                       : gui::MessageKind::Warning;
      return gui::NumberedMessage::Accepted(effects_.ShowMessage(
          this, Messages().Message(number, k, kind == 2 ? gui::Buttons::YesNo : gui::Buttons::Ok)));
    };
    hooks_.convert = [this](const std::string& s, const std::string& d) {
      return static_cast<int>(TvNetConvert(this, s.c_str(), d.c_str(), 1, 0));
    };
    // The share's folder as the file system names it: a case-sensitive
    // file system has no upper-case twin of it.
    hooks_.shareToPath = &ShareToLocalPath;
    connect(start, &QPushButton::clicked, this, [this] {
      // A name that would reach the system as another one is refused,
      // naming it, before anything is looked at.
      std::string source, dest;
      // The source is tested first and a refusal returns at once, so with two bad names only the
      // source is reported and StartConversion is not called.
      if (!gui::ToCp932Exact(source_->text(), &source)) {
        gui::RefuseUnfaithfulField(effects_, this, windowTitle(), {{QStringLiteral("変換元ﾌｧｲﾙ名"), source_->text()}});
        source_->setFocus();
        return;
      }
      if (!gui::ToCp932Exact(dest_->text(), &dest)) {
        gui::RefuseUnfaithfulField(effects_, this, windowTitle(), {{QStringLiteral("変換先ﾌｧｲﾙ名"), dest_->text()}});
        dest_->setFocus();
        return;
      }
      Field f = StartConversion(source, dest, hooks_);
      QLineEdit* e = f == Field::Source ? source_ : f == Field::Destination ? dest_ : nullptr;
      if (e) {
        // The refused text is selected as well, so typing replaces it.
        e->setFocus();
        e->selectAll();
      }
    });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(help, &QPushButton::clicked, this, [this] { effects_.OpenHelp({helpFile_, 16000}); });
    connect(browseSource, &QPushButton::clicked, this, [this] {
      QFileDialog d(this, QStringLiteral("変換元ファイル指定"));
      d.setOption(QFileDialog::DontUseNativeDialog);
      d.setFileMode(QFileDialog::ExistingFile);
      d.setNameFilters({QStringLiteral("csvﾌｧｲﾙ(*.csv)"), QStringLiteral("すべてのﾌｧｲﾙ(*)")});
      std::string current;
      // The chooser starts on the typed file only when that name leads to a regular file.
      if (SystemName(source_->text(), &current) && IsFile(current)) d.selectFile(source_->text());
      if (effects_.RunDialog(d) != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
      source_->setText(d.selectedFiles().front());
      // A name without a faithful CP932 form proposes nothing: Start
      // refuses it, naming it.
      std::string chosen;
      // The text is read back from the field, which holds at most 256 characters, so the proposal
      // is built from what Start will read. It replaces a destination typed earlier.
      if (gui::ToCp932Exact(source_->text(), &chosen)) dest_->setText(gui::FromCp932(ProposedDestination(chosen)));
    });
    connect(browseDest, &QPushButton::clicked, this, [this] {
      QFileDialog d(this, QStringLiteral("変換先ファイル指定"));
      d.setOption(QFileDialog::DontUseNativeDialog);
      d.setAcceptMode(QFileDialog::AcceptSave);
      d.setNameFilter(QStringLiteral("jntﾌｧｲﾙ(*.jnt)"));
      // A name typed without an extension becomes a job-net file name.
      d.setDefaultSuffix(QStringLiteral("jnt"));
      if (effects_.RunDialog(d) != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
      dest_->setText(d.selectedFiles().front());
    });
    // The window menu's entry, as the dialog's context menu.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    addAction(separator);
    auto* version = new QAction(QStringLiteral("ﾊﾞｰｼﾞｮﾝ情報 (&A)..."), this);
    addAction(version);
    connect(version, &QAction::triggered, this, [this] {
      std::unique_ptr<QDialog> d = MakeVersionDialog(this);
      effects_.RunDialog(*d);
    });
    source_->setFocus();
  }

 private:
  // Held by reference: the effects must outlive the dialog, which is why RunConvertDialog creates
  // them first.
  gui::Effects& effects_;
  QString helpFile_;
  StartHooks hooks_;
  QLineEdit *source_, *dest_;
};

}  // namespace

std::unique_ptr<QDialog> MakeConvertDialog(gui::Effects& effects, std::string computer, const std::string& helpFile) {
  return std::make_unique<ConvertDialog>(effects, std::move(computer), QString::fromStdString(helpFile));
}

int RunConvertDialog(int argc, char** argv) {
  // Qt needs the application object before any widget. The dialog, declared last, is also
  // destroyed first.
  gui::GuiApplication app(argc, argv);
  gui::DesktopEffects effects;
  // The help file lies beside the program.
  char self[4096] = {};
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  // "/opt/x/prog" becomes "/opt/x/". Without a slash find_last_of returns npos, and npos + 1 is 0,
  // which leaves the folder empty and the help file a bare name.
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  auto d = MakeConvertDialog(effects, platform::UpperAscii(platform::ComputerName()), folder + "TAVO.CHM");
  effects.RunDialog(*d);
  return 0;
}

}  // namespace tvcsv2net
