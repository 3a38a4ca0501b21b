/*
 * Shows a modal dialog in which the user picks one of a server's job queues, and hands the chosen
 * name back through C entry points. Those check their arguments, run the dialog and turn its
 * result code into their own return values. The dialog reads the queues into a picker and draws
 * the list from it, so row numbers and picker indexes agree. Names are held as CP932 bytes and
 * converted to QString for the widgets. The chosen name is copied out after exec() has returned 1.
 */
#include "api/dialogs/queue_dialog.h"

#include <cstring>
#include <string>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "api/dialogs/queue_picker.h"
#include "api/tavo.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"

namespace tvdialogs {

namespace gui = platform::gui;

// An unknown number leaves the text empty. Mode 0 adds a tag: prefix "L" and number 801 append
// "<L801>".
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

// Indexed by the caller's prefix number less one: 1 gives "L", 5 gives no letter.
const char* const kPrefixes[] = {"L", "M", "S", "B", ""};

// The picture of a queue: a screen for default queues, a head for user
// queues, in the colour of its load.
QPixmap Picture(const QueueItem& q) {
  static const QColor kColours[] = {QColor(0, 0, 128), QColor(255, 255, 0), QColor(255, 0, 0),
                                    QColor(255, 0, 255)};
  QPixmap pm(20, q.user_queue ? 15 : 13);
  // A new pixmap's pixels are undefined until filled.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  // The mask keeps the index within the four colours; a level of 5 would draw as 1.
  p.setBrush(kColours[q.level & 3]);
  p.setPen(Qt::black);
  if (q.user_queue)
    p.drawEllipse(5, 1, 10, 12);
  else
    p.drawRect(2, 1, 15, 10);
  return pm;
}

class QueueDialog : public QDialog {
 public:
  QueueDialog(QWidget* owner, std::string server, std::string initial, int mode,
              std::string prefix, std::string caption)
      : QDialog(owner),
        server_(std::move(server)),
        chosen_(std::move(initial)),
        mode_(mode),
        prefix_(std::move(prefix)),
        caption_(std::move(caption)) {
    setWindowTitle("ｼﾞｮﾌﾞｷｭｰ参照");
    auto* label = new QLabel("ｼﾞｮﾌﾞｷｭｰ名(&M):");
    edit_ = new QLineEdit;
    edit_->setMaxLength(15);
    label->setBuddy(edit_);
    list_ = new QListWidget;
    ok_ = new QPushButton("OK");
    ok_->setDefault(true);
    cancel_ = new QPushButton("ｷｬﾝｾﾙ");
    refresh_ = new QPushButton("更新(&R)");
    auto* left = new QVBoxLayout;
    left->addWidget(label);
    left->addWidget(edit_);
    left->addWidget(list_);
    auto* right = new QVBoxLayout;
    right->addWidget(ok_);
    right->addWidget(cancel_);
    right->addWidget(refresh_);
    right->addStretch();
    auto* row = new QHBoxLayout(this);
    row->addLayout(left);
    row->addLayout(right);
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { done(0); });
    connect(refresh_, &QPushButton::clicked, this, [this] { Fill(); });
    // textEdited reports typing but not setText, so names put in by the program do not move the
    // selection. Selecting a row here does not emit itemClicked either, so the half-typed text
    // stays.
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& t) {
      const int i = picker_.PrefixMatch(gui::ToCp932(t));
      if (i >= 0) list_->setCurrentRow(i);
    });
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* it) { edit_->setText(it->text()); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* it) {
      chosen_ = gui::ToCp932(it->text());
      done(1);
    });
    // The list is filled once the dialog shows.
    QTimer::singleShot(0, this, [this] {
      Fill();
      // Without a starting name the first queue is proposed; available() is asked before element 0
      // is read.
      if (chosen_.empty() && picker_.available()) chosen_ = picker_.queues()[0].name;
      edit_->setText(gui::FromCp932(chosen_));
      edit_->selectAll();
    });
  }
  const std::string& chosen() const { return chosen_; }
  QueuePicker& picker() { return picker_; }
  QLineEdit* edit() const { return edit_; }
  QPushButton* ok() const { return ok_; }

  // Collects into a local vector, which replaces the picker's queues only when the enumeration
  // succeeds.
  void Fill() {
    list_->clear();
    std::vector<QueueItem> items;
    const TAVO_DWORD rc = TavoEnumJobQueue2(
        server_.c_str(),
        [](TAV_JOBQUEUE_ENUMINFO* q, void* user) -> TAVO_LONG {
          auto* v = static_cast<std::vector<QueueItem>*>(user);
          QueueItem item;
          // The length is bounded by the field, since a name may fill it without a terminator.
          item.name = std::string(q->szQueueName, strnlen(q->szQueueName, sizeof q->szQueueName));
          item.user_queue = q->dwType != 0;
          item.level = LoadLevel(q->dwCondition, q->lMaxRunning, q->dwCurRunning);
          v->push_back(std::move(item));
          return 1;
        },
        &items);
    if (rc != 0) {
      // Closing waits for the next turn of the event loop, so the caller of Fill finishes first;
      // exec() then returns rc.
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
      // With no queues Cancel takes Enter and the focus before the other widgets are disabled; it
      // is the one button left usable.
      cancel_->setDefault(true);
      cancel_->setFocus();
    }
    for (QWidget* w : {static_cast<QWidget*>(list_), static_cast<QWidget*>(edit_),
                       static_cast<QWidget*>(ok_), static_cast<QWidget*>(refresh_)})
      w->setEnabled(any);
  }
  // Takes the picker's stored name, not the typed text. Without a match the dialog stays open
  // after the warning.
  void OnOk() {
    const int i = picker_.Accept(gui::ToCp932(edit_->text()));
    if (i >= 0) {
      chosen_ = picker_.queues()[static_cast<std::size_t>(i)].name;
      done(1);
      return;
    }
    Warn(801);
    edit_->setFocus();
  }
  void Warn(int number) {
    const QString text = QString::fromStdString(QueueMessage(number, mode_, prefix_));
    const QString caption = mode_ == 2 ? gui::FromCp932(caption_) : QString("TAVO メッセージ");
    if (warnings) {
      warnings->push_back(text);
      return;
    }
    gui::Effects::Process().ShowMessage(this, gui::PlainMessage(caption, text, gui::MessageKind::Warning, gui::Buttons::Ok));
  }
  // Not owned. While set, Warn appends its texts here and opens no message box, so nothing blocks.
  std::vector<QString>* warnings = nullptr;

 private:
  std::string server_, chosen_;
  int mode_;
  std::string prefix_, caption_;
  QueuePicker picker_;
  QLineEdit* edit_;
  QListWidget* list_;
  QPushButton *ok_, *cancel_, *refresh_;
};

// Tests reach the open dialog through this hook.
void (*g_on_open)(QueueDialog*) = nullptr;

}  // namespace

// For tests: called with the dialog once it is shown.
void SetQueueDialogHook(void (*hook)(void*)) {
  g_on_open = reinterpret_cast<void (*)(QueueDialog*)>(hook);
}

}  // namespace tvdialogs

using tvdialogs::QueueMessage;

// queue is a buffer of 16 bytes, read as the starting name and written only on success. Returns 1
// for a choice, 0 for cancel, 2 for bad arguments, otherwise the enumeration's error code.
extern "C" int OpenJobQueDlgEx(void* owner, const char* server, const char* own_server,
                               char* queue, int prefix, int mode) {
  if (queue == nullptr || prefix < 1 || prefix > 5 || server == nullptr || !*server ||
      own_server == nullptr || !*own_server)
    return 2;
  tvdialogs::QueueDialog dlg(static_cast<QWidget*>(owner), server,
                             std::string(queue, strnlen(queue, 16)), mode,
                             tvdialogs::kPrefixes[prefix - 1], "");
  // exec() blocks, so the hook is queued to run inside its event loop.
  if (tvdialogs::g_on_open) QTimer::singleShot(0, &dlg, [&dlg] { tvdialogs::g_on_open(&dlg); });
  const int rc = dlg.exec();
  if (rc == 1) {
    std::memset(queue, 0, 16);
    // At most 15 bytes go over the 16 zeroed ones, so the last stays a terminator.
    std::memcpy(queue, dlg.chosen().data(), std::min<std::size_t>(15, dlg.chosen().size()));
  }
  return rc;
}

// The name that TavoCurrentJobNo writes serves as own_server; if it fails or writes nothing, the
// result is 2 and no dialog opens.
extern "C" int OpenJobQueDlg(void* owner, const char* server, char* queue, int prefix, int mode) {
  char own[64] = {};
  if (TavoCurrentJobNo(own, nullptr) != 0 || !*own) return 2;
  return OpenJobQueDlgEx(owner, server, own, queue, prefix, mode);
}

// Maps the dialog's results: choice 1 becomes 0, cancel 0 becomes 0x6000000e, bad arguments 2
// become 0x60000000, and other codes pass through. A null or empty server is replaced by the name
// from TavoCurrentJobNo.
extern "C" uint32_t _TavoDispQueueDialog(const char* server, void* owner, char* queue,
                                         const char* caption) {
  std::string srv = server ? server : "";
  if (srv.empty()) {
    char own[64] = {};
    if (TavoCurrentJobNo(own, nullptr) != 0 || !*own) return 0x60000003u;
    srv = own;
  }
  // Neither mode is 0, so messages from this entry carry no number tag.
  const int mode = caption && *caption ? 2 : 1;
  const int rc = OpenJobQueDlgEx(owner, srv.c_str(), srv.c_str(), queue, 5, mode);
  if (rc == 0) return 0x6000000eu;
  if (rc == 1) return 0;
  if (rc == 2) return 0x60000000u;
  return static_cast<uint32_t>(rc);
}

extern "C" uint32_t TavoDispQueueDialog(const char* server, void* owner, char* queue,
                                        const char* caption) {
  return _TavoDispQueueDialog(server, owner, queue, caption);
}
