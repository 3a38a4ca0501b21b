/*
 * Shows a property sheet as a Qt dialog, building widgets from each page's control table and
 * keeping them in step with the page's control states. A user action goes through
 * SheetDialog::Dispatch, which pulls the widgets into the states, lets the page handle the notice
 * and pushes the states back. The first show opens the sheet, a tab change needs the sheet's
 * consent, and OK checks the typed text before the sheet finishes. The effects give pages
 * messages, pickers and the icon combo, and InstallQtLayer registers the whole as the way to run
 * sheets.
 */
#include "gui/boxes/framework/gui/sheet_dialog.h"

#include <algorithm>
#include <cstring>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QValidator>

#include "gui/boxes/framework/plugin_exports.h"
#include "libs/tvdialogs/library_pickers.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/gui/messages.h"

// Texts of this file are Qt strings; the pages' texts arrive as CP932.

namespace tvbox::gui {

using platform::gui::FromCp932;
using platform::gui::ToCp932;

// Dialog units to pixels, 1.5 across and 1.625 down, with the added term rounding to the nearest:
// 15 across gives 46 / 2 = 23, and 14 down gives 186 / 8 = 23.
int DluX(int x) { return (x * 3 + 1) / 2; }
int DluY(int y) { return (y * 13 + 4) / 8; }

namespace {

// Input of at most limit CP932 bytes; digits only or capitals as asked.
class EditValidator : public QValidator {
 public:
  EditValidator(int limit, bool digits, QObject* parent) : QValidator(parent), limit_(limit), digits_(digits) {}
  // Returns Invalid and not Intermediate, so the line edit rejects the keystroke or paste and
  // keeps its former text.
  State validate(QString& input, int&) const override {
    // isDigit also accepts full-width digits, at which the pages' number reading would stop; the
    // test against 0x7F leaves only 0 to 9.
    if (digits_)
      for (QChar c : input)
        if (!c.isDigit() || c.unicode() > 0x7F) return Invalid;
    // Bytes are counted, not characters: a limit of 64 takes 64 half-width or 32 full-width
    // characters. A limit of 0 means none.
    if (limit_ > 0 && int(ToCp932(input).size()) > limit_) return Invalid;
    return Acceptable;
  }

 private:
  int limit_;
  bool digits_;
};

// An up-down control: two arrow buttons beside its partner edit.
class UpDown : public QWidget {
 public:
  explicit UpDown(QWidget* parent) : QWidget(parent) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    up = new QToolButton(this);
    down = new QToolButton(this);
    up->setArrowType(Qt::UpArrow);
    down->setArrowType(Qt::DownArrow);
    up->setObjectName("up");
    down->setObjectName("down");
    for (QToolButton* b : {up, down}) {
      // A held button keeps sending clicked, so each repeat is one more step.
      b->setAutoRepeat(true);
      // The edit keeps the focus while its arrows are clicked; otherwise each click would send the
      // page a focus loss.
      b->setFocusPolicy(Qt::NoFocus);
      b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
      l->addWidget(b);
    }
  }
  QToolButton* up;
  QToolButton* down;
};

}  // namespace

// One page's widgets, made from its control table.
class PageWidget : public QWidget {
 public:
  // The page is held by reference and has to outlive the widget. Controls are made in table order,
  // which decides the radio groups, the labels' partners and the tab order.
  PageWidget(SheetDialog* dialog, CSigDeskBoxPPageBase& page) : QWidget(nullptr), dialog_(dialog), page_(page) {
    const DialogSpec& spec = page.spec();
    setObjectName(QString::number(spec.id));
    setMinimumSize(DluX(spec.w), DluY(spec.h));
    QButtonGroup* group = nullptr;
    QWidget* pending_label = nullptr;
    for (const ControlSpec& c : spec.controls) {
      QWidget* w = Make(c, &group);
      if (w == nullptr) continue;
      w->setObjectName(QString::number(c.id));
      // For the drop-down kinds the table's height, such as 47 for a unit list, is not that of the
      // closed box, which gets 14 units.
      w->setGeometry(
          DluX(c.x), DluY(c.y), DluX(c.w),
          c.kind == CtlKind::kList || c.kind == CtlKind::kCombo || c.kind == CtlKind::kIconList ? DluY(14) : DluY(c.h));
      widgets_[c.id] = {c, w};
      if (c.kind == CtlKind::kLabel) {
        // Only the very next control can become the label's partner. The buddy gives the label's
        // access key a target and lets Unfaithful name the field; a check box or button just uses
        // the label up.
        pending_label = w;
      } else if (pending_label != nullptr) {
        if (c.kind == CtlKind::kEdit || c.kind == CtlKind::kList || c.kind == CtlKind::kCombo ||
            c.kind == CtlKind::kIconList)
          static_cast<QLabel*>(pending_label)->setBuddy(w);
        pending_label = nullptr;
      }
    }
    // Needs all controls in place, since each list is measured against its neighbours.
    WidenLists();
  }

  // A drop-down list whose closed box is too narrow for its longest item
  // (a unit's "ミリ秒" in a box sized for the dialog's original font)
  // widens to show it whole, as far as the page's room to its right goes:
  // never over a control beside it nor past the page's edge.
  void WidenLists() {
    const int page_right = DluX(page_.spec().w) - DluX(4);
    for (auto& [id, e] : widgets_) {
      if (e.spec.kind != CtlKind::kList) continue;
      auto* cb = static_cast<QComboBox*>(e.w);
      // The items are filled in early because the size hint depends on them. Push later finds the
      // same items and leaves them alone.
      if (cb->count() == 0)
        for (const std::string& item : page_.Ctl(id).items) cb->addItem(FromCp932(item));
      if (cb->count() == 0) continue;
      const QRect at = cb->geometry();
      int right = page_right;
      for (const auto& [other_id, o] : widgets_) {
        const QRect r = o.w->geometry();
        // Only a control that starts at or beyond this list's right edge and shares some of its
        // height can stop it from growing.
        if (other_id == id || r.left() < at.right() || r.top() > at.bottom() || r.bottom() < at.top()) continue;
        right = std::min(right, r.left() - DluX(2));
      }
      // The delay's unit list starts at pixel 248 and is 51 wide. No control stands to its right
      // and the page's room ends at 377, so it may grow to 129.
      const int wanted = std::min(cb->sizeHint().width(), right - at.left());
      if (wanted > at.width()) cb->resize(wanted, at.height());
    }
  }

  CSigDeskBoxPPageBase& page() { return page_; }
  // The refusal of the first enabled edit that reaches the system as typed
  // and has no faithful CP932 form, named by its label; empty when none.
  QString Unfaithful() const {
    // The map runs by control id, so the first field reported is the one with the lowest id, not
    // the topmost on the page.
    for (const auto& [id, e] : widgets_) {
      if (e.spec.kind != CtlKind::kEdit || !(e.spec.flags & kAsTyped) || !e.w->isEnabled()) continue;
      QString name;
      for (QLabel* l : findChildren<QLabel*>())
        if (l->buddy() == e.w) name = l->text();
      // Takes the access key, a lone & and a closing colon off the label, so that "ｱｲｺﾝﾌｧｲﾙ名(&R)"
      // is reported as "ｱｲｺﾝﾌｧｲﾙ名".
      name.remove(QRegularExpression(QStringLiteral("[(（]&.[)）]|&|[:：]$")));
      QString refusal = platform::gui::UnfaithfulField({{name, static_cast<QLineEdit*>(e.w)->text()}});
      if (!refusal.isEmpty()) return refusal;
    }
    return QString();
  }
  QWidget* Widget(int id) const {
    auto it = widgets_.find(id);
    return it == widgets_.end() ? nullptr : it->second.w;
  }

  // Widgets to states (only once the widgets show the states: a page
  // just initialized has not been pushed yet).
  void Pull() {
    if (!synced_) return;
    for (auto& [id, e] : widgets_) {
      ControlState& s = page_.Ctl(id);
      switch (e.spec.kind) {
        case CtlKind::kEdit: s.text = ToCp932(static_cast<QLineEdit*>(e.w)->text()); break;
        case CtlKind::kCheck:
        case CtlKind::kRadio: s.checked = static_cast<QAbstractButton*>(e.w)->isChecked(); break;
        case CtlKind::kList:
        case CtlKind::kIconList: {
          auto* cb = static_cast<QComboBox*>(e.w);
          // An icon list passes on its index alone. The text of a plain list is copied as well, so
          // that pages can read it like an edit's.
          s.selection = cb->currentIndex();
          if (e.spec.kind == CtlKind::kList) s.text = ToCp932(cb->currentText());
          break;
        }
        case CtlKind::kCombo: {
          auto* cb = static_cast<QComboBox*>(e.w);
          s.text = ToCp932(cb->currentText());
          s.selection = cb->currentIndex();
          break;
        }
        default: break;
      }
    }
  }

  // States to widgets.
  void Push() {
    synced_ = true;
    for (auto& [id, e] : widgets_) {
      const ControlState& s = page_.Ctl(id);
      // Keeps the changes below from coming back as signals. Focus changes are events and still
      // reach eventFilter, for instance when the focused control is disabled.
      QSignalBlocker block(e.w);
      e.w->setEnabled(s.enabled);
      switch (e.spec.kind) {
        case CtlKind::kLabel:
        case CtlKind::kButton: {
          const QString t = FromCp932(s.text);
          if (auto* l = qobject_cast<QLabel*>(e.w)) {
            if (l->text() != t) l->setText(t);
          } else if (auto* b = qobject_cast<QAbstractButton*>(e.w)) {
            if (b->text() != t) b->setText(t);
          }
          break;
        }
        case CtlKind::kEdit: {
          auto* le = static_cast<QLineEdit*>(e.w);
          // A value the box already holds beyond the field's limit (a
          // definition written elsewhere) is shown and kept whole: what is
          // typed can shorten it, never lengthen it.
          const int limit = s.limit > 0 ? std::max(s.limit, int(s.text.size())) : 0;
          // Push runs after every notice, so a validator is made only when the limit changes; each
          // one stays a child of the edit. An id not yet in the map counts as 0, so an edit
          // without a limit starts with no validator.
          if (limit != last_limit_[id]) {
            last_limit_[id] = limit;
            le->setValidator(new EditValidator(limit, (e.spec.flags & kDigits) != 0, le));
          }
          // A text that converts to the state stays as typed: a character
          // with no faithful form waits for OK to refuse it rather than
          // turning into its look-alike under the cursor.
          if (ToCp932(le->text()) != s.text) le->setText(FromCp932(s.text));
          break;
        }
        case CtlKind::kCheck:
        case CtlKind::kRadio: static_cast<QAbstractButton*>(e.w)->setChecked(s.checked); break;
        case CtlKind::kList:
        case CtlKind::kCombo: {
          auto* cb = static_cast<QComboBox*>(e.w);
          QStringList items;
          for (const std::string& i : s.items) items << FromCp932(i);
          QStringList now;
          for (int i = 0; i < cb->count(); ++i) now << cb->itemText(i);
          // Refilled only on a difference, because clear() would drop the current choice and close
          // off what the user sees for no reason.
          if (now != items) {
            cb->clear();
            cb->addItems(items);
          }
          // A stored index past the last item shows as no selection, not as some other item.
          cb->setCurrentIndex(s.selection < cb->count() ? s.selection : -1);
          if (e.spec.kind == CtlKind::kCombo) {
            // As an edit's: a longer stored value shows whole and only
            // shrinks; the check comes before the text it is to hold.
            const int limit = s.limit > 0 ? std::max(s.limit, int(s.text.size())) : 0;
            if (limit != last_limit_[id]) {
              last_limit_[id] = limit;
              if (cb->lineEdit()) cb->lineEdit()->setValidator(new EditValidator(limit, false, cb));
            }
            const QString t = FromCp932(s.text);
            // Setting an equal text again would move the cursor to the end while the user types.
            if (cb->currentText() != t) cb->setEditText(t);
          }
          break;
        }
        case CtlKind::kIconList: {
          auto* cb = static_cast<QComboBox*>(e.w);
          // The icons are not part of the state, so the items are left alone, and an index the
          // combo does not have is skipped.
          if (s.selection >= 0 && s.selection < cb->count()) cb->setCurrentIndex(s.selection);
          break;
        }
        case CtlKind::kSpin: break;
      }
    }
    if (int f = page_.focus()) {
      // Cleared before the focus moves: the move raises focus events, their Dispatch ends in
      // another Push, and that one would find the same request again.
      page_.ClearFocusRequest();
      if (QWidget* w = Widget(f)) w->setFocus(Qt::OtherFocusReason);
    }
  }

 protected:
  bool eventFilter(QObject* o, QEvent* ev) override {
    const int id = o->property("tvbox_id").toInt();
    if (ev->type() == QEvent::FocusIn || ev->type() == QEvent::FocusOut) {
      auto* fe = static_cast<QFocusEvent*>(ev);
      // Focus that leaves with the window (a message box, another
      // program) is no user move between controls.
      if (fe->reason() != Qt::ActiveWindowFocusReason && fe->reason() != Qt::PopupFocusReason)
        dialog_->Dispatch(this, id, ev->type() == QEvent::FocusIn ? Notify::kSetFocus : Notify::kKillFocus);
    } else if (ev->type() == QEvent::KeyPress) {
      auto* ke = static_cast<QKeyEvent*>(ev);
      auto spin = spin_of_.find(id);
      // Up and Down in an edit with a spin control act as its arrows. Returning true keeps the key
      // from the edit; other events pass on to it.
      if (spin != spin_of_.end() && (ke->key() == Qt::Key_Up || ke->key() == Qt::Key_Down)) {
        dialog_->Dispatch(this, spin->second, ke->key() == Qt::Key_Up ? Notify::kSpinUp : Notify::kSpinDown);
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    ControlSpec spec;
    QWidget* w;
  };

  void Watch(QWidget* w, int id) {
    w->setProperty("tvbox_id", id);
    w->installEventFilter(this);
  }

  QWidget* Make(const ControlSpec& c, QButtonGroup** group) {
    const QString text = FromCp932(c.text ? c.text : "");
    // Any other kind of control ends the running radio group, so two runs of radio buttons with a
    // label between them are separate even without kGroupStart.
    if (c.kind != CtlKind::kRadio) *group = nullptr;
    switch (c.kind) {
      case CtlKind::kLabel: return new QLabel(text, this);
      case CtlKind::kButton: {
        auto* b = new QPushButton(text, this);
        // The id is captured by value, because c refers to the constructor's loop variable and the
        // slot runs long after it.
        connect(b, &QPushButton::clicked, this, [this, id = c.id] { dialog_->Dispatch(this, id, Notify::kClicked); });
        return b;
      }
      case CtlKind::kCheck:
      case CtlKind::kRadio: {
        QAbstractButton* b = c.kind == CtlKind::kCheck ? static_cast<QAbstractButton*>(new QCheckBox(text, this))
                                                       : new QRadioButton(text, this);
        if (c.kind == CtlKind::kRadio) {
          if ((c.flags & kGroupStart) || *group == nullptr) *group = new QButtonGroup(this);
          (*group)->addButton(b);
        }
        connect(b, &QAbstractButton::clicked, this,
                [this, id = c.id] { dialog_->Dispatch(this, id, Notify::kClicked); });
        return b;
      }
      case CtlKind::kEdit: {
        auto* le = new QLineEdit(this);
        if (c.flags & kRight) le->setAlignment(Qt::AlignRight);
        // setText puts the cursor at the end, hence the saved position. It does not emit
        // textEdited, so the slot does not call itself.
        if (c.flags & kUpper)
          connect(le, &QLineEdit::textEdited, le, [le](const QString& t) {
            const QString up = t.toUpper();
            if (up != t) {
              const int at = le->cursorPosition();
              le->setText(up);
              le->setCursorPosition(at);
            }
          });
        // Connected after the capitals slot. Qt calls slots in the order of connection, so the
        // Pull in Dispatch already reads the capitals.
        connect(le, &QLineEdit::textEdited, this, [this, id = c.id] { dialog_->Dispatch(this, id, Notify::kChange); });
        Watch(le, c.id);
        return le;
      }
      case CtlKind::kList:
      case CtlKind::kCombo:
      case CtlKind::kIconList: {
        auto* cb = new QComboBox(this);
        cb->setEditable(c.kind == CtlKind::kCombo);
        if (c.kind == CtlKind::kCombo) cb->setInsertPolicy(QComboBox::NoInsert);
        if (c.kind == CtlKind::kIconList) cb->setIconSize(QSize(32, 32));
        // activated comes from a user's choice only, so an index set by Push does not reach the
        // page as a selection change.
        connect(cb, &QComboBox::activated, this,
                [this, id = c.id] { dialog_->Dispatch(this, id, Notify::kSelChange); });
        if (c.kind == CtlKind::kCombo) {
          connect(cb->lineEdit(), &QLineEdit::textEdited, this,
                  [this, id = c.id] { dialog_->Dispatch(this, id, Notify::kChange); });
          Watch(cb, c.id);
        }
        return cb;
      }
      case CtlKind::kSpin: {
        auto* ud = new UpDown(this);
        connect(ud->up, &QToolButton::clicked, this,
                [this, id = c.id] { dialog_->Dispatch(this, id, Notify::kSpinUp); });
        connect(ud->down, &QToolButton::clicked, this,
                [this, id = c.id] { dialog_->Dispatch(this, id, Notify::kSpinDown); });
        // For a spin control limit holds the partner edit's id. The entry lets eventFilter find
        // the control to step from the edit that has the keyboard.
        if (c.limit != 0) spin_of_[c.limit] = c.id;
        return ud;
      }
    }
    return nullptr;
  }

  SheetDialog* dialog_;
  CSigDeskBoxPPageBase& page_;
  std::map<int, Entry> widgets_;
  std::map<int, int> last_limit_;
  std::map<int, int> spin_of_;  // partner edit -> up-down control
  bool synced_ = false;
};

// ---- effects -----------------------------------------------------------------

// A box library is reached through its C exports, without a window that
// could hand it effects: it uses the process's (the desktop's).
void QtEffects::Message(const std::string& text, MsgIcon icon) {
  platform::gui::Effects::Process().ShowMessage(
      owner_ ? owner_ : QApplication::activeWindow(),
      platform::gui::PlainMessage(owner_ ? owner_->windowTitle() : QString(), FromCp932(text), icon,
                                  platform::gui::Buttons::Ok));
}

// The request is constant, so a copy takes the owner before it goes to the library's pickers. The
// three functions below do the same for their kinds.
std::optional<std::string> QtEffects::OwnedPickers::OpenFile(const platform::gui::FileRequest& request) {
  platform::gui::FileRequest r = request;
  r.owner = owner_;
  return tvdialogs::TheLibraryPickers().OpenFile(r);
}

std::optional<std::string> QtEffects::OwnedPickers::SaveFile(const platform::gui::FileRequest& request) {
  platform::gui::FileRequest r = request;
  r.owner = owner_;
  return tvdialogs::TheLibraryPickers().SaveFile(r);
}

std::optional<std::string> QtEffects::OwnedPickers::Folder(const platform::gui::FolderRequest& request) {
  platform::gui::FolderRequest r = request;
  r.owner = owner_;
  return tvdialogs::TheLibraryPickers().Folder(r);
}

std::optional<std::string> QtEffects::OwnedPickers::Item(const platform::gui::ItemRequest& request) {
  platform::gui::ItemRequest r = request;
  r.owner = owner_;
  return tvdialogs::TheLibraryPickers().Item(r);
}

void QtEffects::OpenHelp(const std::string& help_file, std::uint32_t context) {
  if (help_file.empty()) return;
  platform::gui::Effects::Process().OpenHelp({FromCp932(help_file), int(context)});
}

// The page is found by its address, not by an id. The result is null without a page list, for a
// page not in this dialog, and for a control that is not a combo box.
QComboBox* QtEffects::IconCombo(const CSigDeskBoxPPageBase& page, int id) {
  if (pages_ == nullptr) return nullptr;
  for (PageWidget* p : *pages_)
    if (&p->page() == &page) return qobject_cast<QComboBox*>(p->Widget(id));
  return nullptr;
}

// ---- dialog ------------------------------------------------------------------

SheetDialog::SheetDialog(CSigDeskBoxPSheet& sheet, QWidget* parent)
    : QDialog(parent ? parent : QApplication::activeWindow()), sheet_(sheet), effects_(this) {
  setWindowTitle(FromCp932(sheet.caption()));
  setObjectName("sheet");
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabBar(this);
  tabs_->setObjectName("tabs");
  stack_ = new QStackedWidget(this);
  // Tabs, stack and pages_ get the same order as the sheet's pages; SelectPage and OnOk use one
  // index for all of them.
  for (CSigDeskBoxPPageBase* p : sheet.pages()) {
    auto* w = new PageWidget(this, *p);
    pages_.push_back(w);
    stack_->addWidget(w);
    tabs_->addTab(FromCp932(p->spec().caption));
  }
  layout->addWidget(tabs_);
  layout->addWidget(stack_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* ok = new QPushButton("OK", this);
  auto* cancel = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
  auto* help = new QPushButton(QStringLiteral("ﾍﾙﾌﾟ"), this);
  ok->setObjectName("1");
  cancel->setObjectName("2");
  help->setObjectName("9");
  ok->setDefault(true);
  for (QPushButton* b : {ok, cancel, help}) buttons->addWidget(b);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &SheetDialog::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(help, &QPushButton::clicked, this, &SheetDialog::OnHelp);
  // Connected only after the tabs exist: adding the first one emits currentChanged, which would
  // activate a page before the sheet is opened.
  connect(tabs_, &QTabBar::currentChanged, this, &SheetDialog::SelectPage);
  effects_.SetPages(&pages_);
  sheet_.SetEffects(&effects_);
}

// effects_ is a member and goes with the dialog, while the sheet lives on in the caller, so its
// pointer is withdrawn here.
SheetDialog::~SheetDialog() { sheet_.SetEffects(nullptr); }

void SheetDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Qt sends a show event each time the dialog appears; opening the sheet again would start it
  // over while the user's input is in the widgets.
  if (opened_) return;
  opened_ = true;
  sheet_.Open();
  PushAll();
}

void SheetDialog::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier) {
    OnHelp();
    return;
  }
  QDialog::keyPressEvent(e);
}

void SheetDialog::PullAll() {
  // A page not yet initialized has no states worth exchanging, so Pull and Push pass over it until
  // the sheet has set it up.
  for (PageWidget* p : pages_)
    if (p->page().initialized()) p->Pull();
}

void SheetDialog::PushAll() {
  for (PageWidget* p : pages_)
    if (p->page().initialized()) p->Push();
}

void SheetDialog::Dispatch(PageWidget* page, int id, Notify what) {
  // Drops notices from a page that is not set up yet, such as focus moves while the dialog is
  // still opening.
  if (!page->page().initialized()) return;
  // For a click on the delay check box this brings in the new check mark, the page then enables
  // the delay's controls in its states, and PushAll shows them enabled. All pages take part, so a
  // handler may read or change another page.
  PullAll();
  page->page().OnNotify(id, what);
  PushAll();
}

void SheetDialog::SelectPage(int index) {
  PullAll();
  if (!sheet_.Activate(std::size_t(index))) {
    // The tab bar has already moved when the sheet refuses. It is set back with its signals
    // blocked, or the return would run SelectPage a second time.
    QSignalBlocker block(tabs_);
    tabs_->setCurrentIndex(int(sheet_.active()));
    PushAll();
    return;
  }
  // The new page shows its states before it is shown: showing it moves
  // the focus, which reports to the pages.
  PushAll();
  stack_->setCurrentIndex(index);
  PushAll();
}

void SheetDialog::OnOk() {
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    // Has to come before PullAll, as the states hold only the converted text and the character as
    // typed exists in the widget alone.
    const QString refusal = pages_[i]->Unfaithful();
    if (refusal.isEmpty()) continue;
    tabs_->setCurrentIndex(static_cast<int>(i));
    // The text as typed, not its look-alike: straight to the effects.
    platform::gui::Effects::Process().ShowMessage(
        this, platform::gui::PlainMessage(windowTitle(), refusal, platform::gui::MessageKind::Warning,
                                          platform::gui::Buttons::Ok));
    return;
  }
  PullAll();
  const int r = sheet_.Finish(true);
  // Also needed when the sheet refuses to finish: the dialog stays open, and the states and any
  // focus request from the pages have to reach the widgets.
  PushAll();
  if (r == 1) done(1);
}

void SheetDialog::OnHelp() { sheet_.Help(); }

// Returns 1 for OK and 2 for any other way of closing. The dialog is destroyed on return, which
// detaches its effects from the sheet before the caller goes on with it.
int RunSheetModal(CSigDeskBoxPSheet& sheet) {
  SheetDialog dialog(sheet);
  return platform::gui::Effects::Process().RunDialog(dialog) == 1 ? 1 : 2;
}

}  // namespace tvbox::gui

namespace tvbox::exports {

bool InstallQtLayer() {
  // Static because its address is handed over and must stay valid after the return. It has no
  // owner window; a sheet shown in a dialog uses that dialog's effects instead.
  static gui::QtEffects effects(nullptr);
  SetDefaultEffects(&effects);
  SetSheetRunner(&gui::RunSheetModal);
  return true;
}

}  // namespace tvbox::exports
