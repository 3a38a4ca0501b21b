#include "libs/tvdialogs/queue_dialog.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "libs/TAVO/tavo.h"
#include "libs/tvdialogs/queue_picker.h"
#include "libs/tvdialogs/related_machines_dialog.h"
#include "platform/gui/byte_limit.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

namespace tvdialogs {

namespace gui = platform::gui;

std::string QueueMessage(int number, int mode, const std::string& prefix) {
  const char* text = "";
  switch (number) {
    case 801: text = "指定したジョブキューは存在しません。"; break;
    case 802: text = "リストボックス内のジョブキューが選択されていません。"; break;
    case 806: text = "ジョブキュー参照ダイアログの表示に失敗しました。"; break;
    case 807: text = "関連マシンの取得に失敗しました。"; break;
  }
  std::string out = text;
  if (mode == 0) out += "<" + prefix + std::to_string(number) + ">";
  return out;
}

namespace {

const char* const kPrefixes[] = {"L", "M", "S", "B", ""};
const char* const kListFailed = "ジョブキューの一覧を取得出来ません。";
constexpr int kHelpTopic = 10913;

// The dialog's state of the current call (one queue dialog is open in a
// process at a time): display mode, message prefix and the caption a
// caller of _TavoDispQueueDialog gave for mode 2.
struct CallState {
  int mode = 0;
  std::string prefix;
  std::string caption;  // CP932
};
CallState g_call;

// A message of the dialog in the current display mode: mode 0 the text
// with its tag under "TAVO メッセージ"; mode 1 the text alone, and only
// for messages inside the dialog; mode 2 the text alone under the caller's
// caption.
void Say(QWidget* owner, const std::string& text, const std::string& tag, int number, bool inside) {
  gui::NumberedMessage m;
  m.kind = gui::MessageKind::Warning;
  m.buttons = gui::Buttons::Ok;
  m.caption = "TAVO メッセージ";
  m.text = text;
  switch (g_call.mode) {
    case 0:
      m.text += tag;
      m.number = number;
      break;
    case 1:
      if (!inside) return;
      break;
    default: m.caption = gui::FromCp932(g_call.caption).toStdString(); break;
  }
  gui::Effects::Process().ShowMessage(owner, m);
}

// A numbered message of the dialog ("<L801>" in mode 0).
void SayNumbered(QWidget* owner, int number, bool inside) {
  const std::string text = QueueMessage(number, 1, "");
  Say(owner, text, "<" + g_call.prefix + std::to_string(number) + ">", number, inside);
}

// The help file beside this library.
QString HelpFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&HelpFile), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return QString::fromStdString(path + "TAVO.CHM");
}

// The picture of a queue: a screen for default queues, a head for user
// queues, in the colour of its load.
QPixmap Picture(const QueueItem& q) {
  static const QColor kColours[] = {QColor(0, 0, 128), QColor(255, 255, 0), QColor(255, 0, 0), QColor(255, 0, 255)};
  QPixmap pm(20, q.user_queue ? 15 : 13);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setBrush(kColours[q.level & 3]);
  p.setPen(Qt::black);
  if (q.user_queue) p.drawEllipse(5, 1, 10, 12);
  else p.drawRect(2, 1, 15, 10);
  return pm;
}

// Dialog units of a font: a quarter of its average letter width across,
// an eighth of its height down.
struct DialogUnits {
  explicit DialogUnits(const QFont& f) {
    const QFontMetrics fm(f);
    base_x = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    base_y = fm.height();
  }
  QRect Rect(int x, int y, int w, int h) const {
    return QRect(x * base_x / 4, y * base_y / 8, w * base_x / 4, h * base_y / 8);
  }
  int base_x, base_y;
};

class QueueDialog : public QDialog {
 public:
  QueueDialog(QWidget* owner, std::string server, std::string initial)
      : QDialog(owner), server_(std::move(server)), chosen_(std::move(initial)) {
    setWindowTitle("ｼﾞｮﾌﾞｷｭｰ参照");
    auto* label = new QLabel("ｼﾞｮﾌﾞｷｭｰ名(&M):");
    edit_ = new QLineEdit;
    edit_->setObjectName("name");
    // A queue's name holds 15 bytes: a longer one cannot be typed.
    edit_->setValidator(new gui::Cp932ByteLimit(15, edit_));
    label->setBuddy(edit_);
    list_ = new QListWidget;
    list_->setObjectName("queues");
    ok_ = new QPushButton("OK");
    ok_->setDefault(true);
    cancel_ = new QPushButton("ｷｬﾝｾﾙ");
    refresh_ = new QPushButton("更新(&R)");
    related_ = new QPushButton("関連ﾏｼﾝ(&D)...");
    related_->setObjectName("related");
    auto* help = new QPushButton("ﾍﾙﾌﾟ(&H)");
    help->setObjectName("help");
    label->setObjectName("label");
    ok_->setObjectName("ok");
    cancel_->setObjectName("cancel");
    refresh_->setObjectName("refresh");
    // Every control at its place in dialog units of the dialog's font.
    const DialogUnits du(font());
    label->setParent(this);
    edit_->setParent(this);
    list_->setParent(this);
    label->setGeometry(du.Rect(9, 6, 73, 8));
    edit_->setGeometry(du.Rect(8, 15, 101, 12));
    list_->setGeometry(du.Rect(8, 30, 101, 57));
    int y = 6;
    for (QPushButton* b : {ok_, cancel_, refresh_, related_, help}) {
      b->setParent(this);
      b->setGeometry(du.Rect(121, y, 48, 14));
      y += 17;
    }
    setFixedSize(du.Rect(0, 0, 176, 92).size());
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { done(0); });
    connect(refresh_, &QPushButton::clicked, this, [this] { Fill(); });
    connect(related_, &QPushButton::clicked, this, [this] { OnRelated(); });
    connect(help, &QPushButton::clicked, this, [] { gui::Effects::Process().OpenHelp({HelpFile(), kHelpTopic}); });
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& t) {
      const int i = picker_.PrefixMatch(gui::ToCp932(t));
      // The list follows the typing; the typed text stays as it is.
      if (i >= 0) {
        following_ = true;
        list_->setCurrentRow(i);
        following_ = false;
      }
    });
    // A selection the user makes in the list, by mouse or by keys, puts its
    // name in the edit.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
      const QList<QListWidgetItem*> picked = list_->selectedItems();
      if (!picked.isEmpty() && !following_ && picker_.available()) edit_->setText(picked.front()->text());
    });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* it) { edit_->setText(it->text()); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* it) {
      chosen_ = gui::ToCp932(it->text());
      done(1);
    });
    // The list is filled once the dialog shows.
    QTimer::singleShot(0, this, [this] {
      QApplication::setOverrideCursor(Qt::WaitCursor);
      Fill();
      if (chosen_.empty() && picker_.available()) chosen_ = picker_.queues()[0].name;
      edit_->setText(gui::FromCp932(chosen_));
      edit_->selectAll();
      QApplication::restoreOverrideCursor();
    });
  }
  const std::string& chosen() const { return chosen_; }

  void Fill() {
    list_->clear();
    std::vector<QueueItem> items;
    const TAVO_DWORD rc = TavoEnumJobQueue2(
        server_.c_str(),
        [](TAV_JOBQUEUE_ENUMINFO* q, void* user) -> TAVO_LONG {
          auto* v = static_cast<std::vector<QueueItem>*>(user);
          QueueItem item;
          item.name = std::string(q->szQueueName, strnlen(q->szQueueName, sizeof q->szQueueName));
          item.user_queue = q->dwType != 0;
          item.level = LoadLevel(q->dwCondition, q->lMaxRunning, q->dwCurRunning);
          v->push_back(std::move(item));
          return 0;  // go on: every queue is listed
        },
        &items);
    if (rc != 0) {
      QTimer::singleShot(0, this, [this, rc] { done(static_cast<int>(rc)); });
      return;
    }
    picker_.SetQueues(std::move(items));
    ShowQueues();
  }
  void ShowQueues() {
    list_->clear();
    for (const QueueItem& q : picker_.queues())
      list_->addItem(new QListWidgetItem(QIcon(Picture(q)), gui::FromCp932(q.name)));
    const bool any = picker_.available();
    if (!any) {
      auto* none = new QListWidgetItem("利用できません");
      none->setFlags(Qt::NoItemFlags);
      list_->addItem(none);
      cancel_->setDefault(true);
      cancel_->setFocus();
    } else {
      edit_->setFocus();
      edit_->selectAll();
    }
    for (QWidget* w : {static_cast<QWidget*>(list_), static_cast<QWidget*>(edit_), static_cast<QWidget*>(ok_),
                       static_cast<QWidget*>(refresh_), static_cast<QWidget*>(related_)})
      w->setEnabled(any);
  }
  void OnOk() {
    const std::string typed = gui::ToCp932(edit_->text());
    const int i = picker_.Accept(typed);
    if (i >= 0) {
      chosen_ = picker_.queues()[static_cast<std::size_t>(i)].name;
      done(1);
      return;
    }
    SayNumbered(this, 801, true);
    edit_->setFocus();
    if (picker_.PrefixMatch(typed) < 0) edit_->selectAll();
  }
  void OnRelated() {
    QListWidgetItem* it = list_->currentItem();
    if (it == nullptr || !it->isSelected() || !picker_.available()) {
      SayNumbered(this, 802, true);
      return;
    }
    chosen_ = gui::ToCp932(it->text());
    RelatedMachinesDialog machines(this, server_, chosen_);
    if (machines.Fill() != 0) {
      // Mode 1 keeps quiet here too, as for the failures outside the dialog.
      SayNumbered(this, 807, false);
      return;
    }
    gui::Effects::Process().RunDialog(machines);
  }

 private:
  std::string server_, chosen_;
  bool following_ = false;  // the list is being moved to what was typed
  QueuePicker picker_;
  QLineEdit* edit_;
  QListWidget* list_;
  QPushButton *ok_, *cancel_, *refresh_, *related_;
};

// Tests reach the open dialog through this hook.
void (*g_on_open)(QueueDialog*) = nullptr;

// OpenJobQueDlgEx with the caption of the caller (mode 2).
int OpenQueueDialog(void* owner, const char* server, const char* own_server, char* queue, int prefix, int mode,
                    const std::string& caption) {
  g_call.mode = mode;
  g_call.caption = caption;
  g_call.prefix.clear();
  auto* parent = static_cast<QWidget*>(owner);
  if (queue == nullptr || prefix < 1 || prefix > 5 || server == nullptr || !*server || own_server == nullptr ||
      !*own_server) {
    Say(parent, kListFailed, "\n(2)", 0, false);
    return 2;
  }
  g_call.prefix = kPrefixes[prefix - 1];
  QueueDialog dlg(parent, server, std::string(queue, strnlen(queue, 16)));
  if (g_on_open) QTimer::singleShot(0, &dlg, [&dlg] { g_on_open(&dlg); });
  const int rc = gui::Effects::Process().RunDialog(dlg);
  if (rc == 1) {
    std::memset(queue, 0, 16);
    std::memcpy(queue, dlg.chosen().data(), std::min<std::size_t>(15, dlg.chosen().size()));
  } else if (rc != 0) {
    SayNumbered(parent, 806, false);
  }
  return rc;
}

}  // namespace

// For tests: called with the dialog once it is shown.
void SetQueueDialogHook(void (*hook)(void*)) { g_on_open = reinterpret_cast<void (*)(QueueDialog*)>(hook); }

}  // namespace tvdialogs

extern "C" int OpenJobQueDlgEx(void* owner, const char* server, const char* own_server, char* queue, int prefix,
                               int mode) {
  return tvdialogs::OpenQueueDialog(owner, server, own_server, queue, prefix, mode, "");
}

extern "C" int OpenJobQueDlg(void* owner, const char* server, char* queue, int prefix, int mode) {
  char own[64] = {};
  if (TavoCurrentJobNo(own, nullptr) != 0 || !*own) {
    tvdialogs::g_call.mode = mode;
    tvdialogs::g_call.caption.clear();
    tvdialogs::Say(static_cast<QWidget*>(owner), tvdialogs::kListFailed, "\n(2)", 0, false);
    return 2;
  }
  return OpenJobQueDlgEx(owner, server, own, queue, prefix, mode);
}

extern "C" uint32_t _TavoDispQueueDialog(const char* server, void* owner, char* queue, const char* caption) {
  std::string srv = server ? server : "";
  if (srv.empty()) {
    char own[64] = {};
    if (TavoCurrentJobNo(own, nullptr) != 0 || !*own) return 0x60000003u;
    srv = own;
  }
  const bool captioned = caption != nullptr && *caption != '\0';
  const int rc = tvdialogs::OpenQueueDialog(owner, srv.c_str(), srv.c_str(), queue, 5, captioned ? 2 : 1,
                                            captioned ? caption : "");
  tvdialogs::g_call.caption.clear();
  if (rc == 0) return 0x6000000eu;
  if (rc == 1) return 0;
  if (rc == 2) return 0x60000000u;
  return static_cast<uint32_t>(rc);
}

extern "C" uint32_t TavoDispQueueDialog(const char* server, void* owner, char* queue, const char* caption) {
  return _TavoDispQueueDialog(server, owner, queue, caption);
}
