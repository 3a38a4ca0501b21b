/*
 * Shows the launcher bar and turns mouse, key and menu input into program starts, help pages,
 * dialogs and web addresses. The constructor fixes the icon set, and pictures, icon rectangles and
 * label rectangles then run parallel to it by position, while an icon's index stays its identity.
 * Relayout computes the geometry that painting and hit tests share. Menu choices go through
 * RunCommand, and what reaches outside the window goes through the effects object. The place and
 * on-top state are read once at construction and written at the first close.
 */
#include "gui/tvlauncher/bar_window.h"

#include <memory>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/gui/commands.h"
#include "platform/gui/gui.h"

namespace launcher {

namespace gui = platform::gui;

namespace {

QString U(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace

// The number is what follows the tag's first character, so a tag "E104" would give 104; the tag
// needs at least that one character. The table holds a single entry and is asked for it at once,
// so the GUI layer itself builds the message.
gui::NumberedMessage LauncherMessage(const Message& m) {
  const int number = std::atoi(m.tag + 1);
  const gui::StringTable table(CaptionOf(m), "", {{number, m.text}});
  return table.Message(number, m.icon);
}

void ShowLauncherMessage(gui::Effects& effects, QWidget* owner, const Message& m) {
  effects.ShowMessage(owner, LauncherMessage(m));
}

gui::ProgramStart ProgramOf(const Launch& launch) {
  gui::ProgramStart p;
  p.program = launch.program;
  p.args = launch.args;
  return p;
}

QPixmap IconPicture(int index) {
  static const QColor kColours[7] = {QColor(0, 90, 170), QColor(0, 140, 70),  QColor(200, 110, 0), QColor(130, 50, 160),
                                     QColor(90, 90, 90), QColor(180, 30, 40), QColor(20, 60, 120)};
  static const char* const kMarks[7] = {"W", "P", "M", "D", "E", "C", "T"};
  // Anything outside 0 to 5, such as -1, takes the seventh entry, the program's own picture.
  const int i = index < 0 || index > 5 ? 6 : index;
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(kColours[i]);
  p.setPen(QPen(Qt::black, 1));
  // The outline runs from 1.5 to 30.5, so the 1-pixel pen covers 1 to 31 and nothing is cut off at
  // the edge of the 32-pixel picture.
  p.drawRoundedRect(QRectF(1.5, 1.5, 29, 29), 6, 6);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(18);
  p.setFont(f);
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, kMarks[i]);
  return pm;
}

// The icon set is computed from the member state_, as the parameter has been moved from by then;
// this relies on state_ being declared before set_. The effects are held by reference and must
// outlive the bar.
BarWindow::BarWindow(StartupState state, gui::Effects& effects, int start_x, int start_y)
    : state_(std::move(state)), effects_(effects), set_(IconSet(state_)) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setWindowTitle(U(TitleText(false, state_.current_server)));
  setWindowIcon(IconPicture(-1));
  setFocusPolicy(Qt::StrongFocus);
  for (int index : set_) pictures_.push_back(IconPicture(index));
  // Must come before the placing below, which needs the layout's width and height.
  Relayout();
  // The place of the last bar for this server, else the start position
  // pushed back inside the desktop.
  const BarPlace place = LoadBarPlace(state_.current_server);
  on_top_ = place.on_top;
  int x = start_x, y = start_y;
  // A saved place is taken as it is, even off the desktop; only the start position is fitted.
  if (place.has_position) {
    x = place.x;
    y = place.y;
  } else if (const QScreen* s = QApplication::primaryScreen()) {
    const QRect r = s->availableGeometry();
    FitIntoDesktop(&x, &y, layout_.width, layout_.height, {r.x(), r.y(), r.width(), r.height()});
  }
  move(x, y);
  // The window is not shown yet, so the flag can be set without the second show() that SetOnTop
  // needs.
  if (on_top_) setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

BarWindow::~BarWindow() = default;

// Labels are measured in the widget's current font and in the order of the set, so the widths
// match the icons by position. The layout's height includes the caption: a layout 101 high with a
// caption of 20 gives a client area of 81.
void BarWindow::Relayout() {
  caption_height_ = style()->pixelMetric(QStyle::PM_TitleBarHeight);
  if (caption_height_ <= 0) caption_height_ = 19;
  const QFontMetrics fm(font());
  std::vector<int> widths;
  for (int index : set_) widths.push_back(fm.horizontalAdvance(IconAt(index).label));
  layout_ = ComputeLayout(state_.icon_pitch, widths, fm.height(), caption_height_);
  // The window's client area; the caption belongs to the frame here.
  setFixedSize(layout_.width, layout_.height - caption_height_);
}

void BarWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  const QRect strip(layout_.strip.x, layout_.strip.y, layout_.strip.w, layout_.strip.h);
  p.fillRect(QRect(0, 0, width(), strip.y()), pal.color(QPalette::Base));
  p.fillRect(strip, pal.color(QPalette::Button));
  p.setPen(Qt::black);
  p.drawLine(strip.topLeft(), strip.topRight());
  const QRect sunken = strip.adjusted(3, 3, -3, -3);  // 3 pixels in from each side
  p.drawLine(sunken.topLeft(), sunken.topRight());
  p.drawLine(sunken.topLeft(), sunken.bottomLeft());
  // The white lines come last, so the two corners shared with the black ones, top right and bottom
  // left, end up white.
  p.setPen(Qt::white);
  p.drawLine(sunken.bottomLeft(), sunken.bottomRight());
  p.drawLine(sunken.topRight(), sunken.bottomRight());
  const std::string status = StatusText(state_.current_server);
  if (!status.empty()) {
    p.setPen(pal.color(QPalette::ButtonText));
    p.drawText(strip, Qt::AlignCenter, U(status));
  }
  for (std::size_t k = 0; k < set_.size(); ++k) {
    const Rect& r = layout_.icons[k];
    p.drawPixmap(r.x, r.y, pictures_[k]);
    const Rect& l = layout_.labels[k];
    const QRect lr(l.x, l.y, l.w, l.h);
    const bool selected = static_cast<int>(k) == selection_;
    p.fillRect(lr, selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base));
    p.setPen(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
    p.drawText(lr, Qt::AlignCenter, IconAt(set_[k]).label);
  }
}

// A left click beside the icons keeps the selection. A right click leaves the selection to
// ShowMenu. Hit tests use widget coordinates, the menu global ones.
void BarWindow::mousePressEvent(QMouseEvent* e) {
  const QPoint at = e->position().toPoint();
  const int pos = HitTest(layout_, at.x(), at.y());
  if (e->button() == Qt::LeftButton) {
    if (pos >= 0 && pos != selection_) {
      selection_ = pos;
      update();
    }
  } else if (e->button() == Qt::RightButton) {
    ShowMenu(pos, e->globalPosition().toPoint());
  }
}

// Qt delivers the first press of a double click to mousePressEvent, so the icon is already
// selected when its program starts.
void BarWindow::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const QPoint at = e->position().toPoint();
  const int pos = HitTest(layout_, at.x(), at.y());
  if (pos >= 0) StartAt(pos);
}

// MoveSelection stops at both ends, which keeps selection_ a valid position in set_; F2 relies on
// that when it turns the position into an icon index.
void BarWindow::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: StartAt(selection_); break;
    case Qt::Key_Left:
    case Qt::Key_Right:
      selection_ = MoveSelection(selection_, e->key() == Qt::Key_Left ? -1 : 1, static_cast<int>(set_.size()));
      update();
      break;
    case Qt::Key_F1: OpenHelp(-1); break;
    case Qt::Key_F2: OpenHelp(set_[selection_]); break;
    default: QWidget::keyPressEvent(e);
  }
}

void BarWindow::changeEvent(QEvent* e) {
  if (e->type() == QEvent::WindowStateChange) setWindowTitle(U(TitleText(isMinimized(), state_.current_server)));
  // A new desktop font or style is this platform's desktop setting change.
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) DesktopChanged();
  QWidget::changeEvent(e);
}

// Without a readable spacing the bar stays as it is. While minimised only the pitch is stored, and
// the next Relayout uses it.
void BarWindow::DesktopChanged() {
  unsigned pitch = 0;
  if (!ReadIconSpacing(&pitch)) return;
  state_.icon_pitch = pitch;
  if (!isMinimized()) {
    Relayout();
    update();
  }
}

void BarWindow::closeEvent(QCloseEvent* e) {
  // The place is kept only for a bar that is not minimised.
  if (!saved_ && !isMinimized()) SaveBarPlace(state_.current_server, on_top_, x(), y());
  // Set even when nothing was written, so a further close event cannot overwrite the place. The
  // close is accepted whether or not the values could be stored.
  saved_ = true;
  e->accept();
}

// Positions outside the set are ignored. Any result other than 0 counts as not started and shows
// the icon's message, if there is one; the bar stays open.
void BarWindow::StartAt(int pos) {
  if (pos < 0 || pos >= static_cast<int>(set_.size())) return;
  const int icon = set_[pos];
  // Through the checked start: the installation's own program only, and
  // waited for when it ends.
  if (effects_.StartProgram(ProgramOf(LaunchFor(icon, state_))) != 0)
    if (const Message* m = FindMessage(StartMessageTag(icon))) ShowLauncherMessage(effects_, this, *m);
}

QMenu* BarWindow::BuildMenu(int pos) {
  auto* menu = new QMenu(this);
  const int icon = pos >= 0 ? set_[pos] : -1;
  // Commands get a position, not an icon index. For the empty part that is the selected icon,
  // captured by value because the menu outlives this call.
  const int at = pos >= 0 ? pos : selection_;
  // The menu's commands by id, with the texts of this icon; the menu owns
  // their actions.
  gui::CommandTable table;
  const auto add = [&](const std::vector<MenuItem>& items, std::vector<int>* ids) {
    for (const MenuItem& item : items) {
      ids->push_back(item.command);
      // A separator goes into the id list only, since the table describes commands.
      if (item.command != 0) table.Add({item.command, U(item.text), {}, {}, {}, {}, item.command == kToggleOnTop});
    }
  };
  std::vector<int> items, help;
  add(PopupMenu(icon, on_top_), &items);
  if (icon < 0) add(HelpMenu(), &help);
  auto* actions = new gui::CommandActions(table, menu, [this, at](int id) { RunCommand(id, at); });
  actions->Fill(menu, items);
  actions->SetChecked(kToggleOnTop, on_top_);
  if (icon < 0) {
    // The system menu's help pop-up has no place in this window's frame;
    // it is a sub-menu of the empty part's menu.
    menu->addSeparator();
    actions->Fill(menu->addMenu("ヘルプ(&H)"), help);
  }
  return menu;
}

// exec() returns when the menu is closed, and only then is the menu deleted. The selection moves
// first; update() merely queues the repaint, which the menu's event loop carries out while it is
// open.
void BarWindow::ShowMenu(int pos, const QPoint& global) {
  std::unique_ptr<QMenu> menu(BuildMenu(pos));
  if (pos >= 0) {
    selection_ = pos;
    update();
  }
  // The chosen command runs from its action.
  menu->exec(global);
}

// Changing a window flag hides a visible window, so visibility is read beforehand and the window
// shown again; a hidden bar stays hidden. The new state reaches the registry only in closeEvent.
void BarWindow::SetOnTop(bool on) {
  on_top_ = on;
  const bool visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, on);
  if (visible) show();
}

void BarWindow::OpenHelp(int icon) {
  const HelpTarget t = HelpFor(icon, state_);
  effects_.OpenHelp({QString::fromStdString(t.file), t.topic});
}

void BarWindow::RunCommand(int command, int pos) {
  // A position outside the set becomes -1, for which the help command opens the contents.
  const int icon = pos >= 0 && pos < static_cast<int>(set_.size()) ? set_[pos] : -1;
  switch (command) {
    case kHelpOfIcon: OpenHelp(icon); break;
    case kToggleOnTop: SetOnTop(!on_top_); break;
    case kExit: close(); break;
    case kContents: OpenHelp(-1); break;
    case kKeywordSearch:
    case kKeywordSearchSys: OpenHelp(-1); break;
    case kHelpUsage: break;
    case kVersion: {
      std::unique_ptr<QDialog> d(MakeVersionDialog());
      effects_.RunDialog(*d);
      break;
    }
    case kWebClient: {
      // The given name is the answer unless a choice is needed. The dialog overwrites it on OK,
      // and any other result leaves without opening an address.
      QString chosen = U(state_.given_server);
      if (NeedsServerChoice(state_)) {
        std::unique_ptr<QDialog> d(MakeServerChoiceDialog(&chosen));
        if (effects_.RunDialog(*d) != QDialog::Accepted) return;
      }
      effects_.OpenUrl(U(WebAddress(chosen.toStdString())));
      break;
    }
    default: break;
  }
}

// The string behind chosen must live as long as the dialog: OK writes the marked name to it before
// accepting, Cancel leaves it untouched. The two buttons exclude each other because the layout
// gives them the same parent.
QDialog* BarWindow::MakeServerChoiceDialog(QString* chosen) {
  auto* d = new QDialog(this);
  d->setWindowTitle("ｻｰﾊﾞの選択");
  auto* text = new QLabel("接続先を決定してください");
  auto* first = new QRadioButton(U(state_.given_server));
  auto* second = new QRadioButton(U(state_.current_server));
  first->setChecked(true);
  auto* ok = new QPushButton("OK");
  ok->setDefault(true);
  auto* cancel = new QPushButton("ｷｬﾝｾﾙ");
  auto* v = new QVBoxLayout(d);
  v->addWidget(text);
  v->addWidget(first);
  v->addWidget(second);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addWidget(cancel);
  v->addLayout(row);
  QObject::connect(ok, &QPushButton::clicked, d, [d, first, second, chosen] {
    *chosen = first->isChecked() ? first->text() : second->text();
    d->accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  // The size has to be settled first, because the centring over the bar uses the dialog's own
  // rectangle.
  d->adjustSize();
  d->move(geometry().center() - d->rect().center());
  return d;
}

QDialog* BarWindow::MakeVersionDialog() {
  auto* d = new QDialog(this);
  d->setWindowTitle("TAVO ﾗｳﾝﾁｬ の ﾊﾞｰｼﾞｮﾝ情報");
  auto* icon = new QLabel;
  icon->setPixmap(IconPicture(-1));
  auto* name = new QLabel("TAVO ﾗｳﾝﾁｬ ( ORVEX/TAVO )");
  auto* version = new QLabel(U(VersionLine(state_.super_mode)));
  auto* server = new QLabel(U(ServerLine(state_)));
  auto* ok = new QPushButton("OK");
  ok->setDefault(true);
  auto* texts = new QVBoxLayout;
  texts->addWidget(name);
  texts->addWidget(version);
  texts->addWidget(server);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(texts);
  top->addWidget(ok, 0, Qt::AlignTop);
  auto* v = new QVBoxLayout(d);
  // Attaching the nested layouts here makes the dialog the parent of the labels and the button, so
  // they are deleted with it.
  v->addLayout(top);
  QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  d->adjustSize();
  d->move(geometry().center() - d->rect().center());
  return d;
}

}  // namespace launcher
