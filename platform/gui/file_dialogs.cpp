/*
 * Makes the detail view of Qt's own file dialogs show whole texts in fixed formats. An
 * application-wide event filter passes a QFileDialog being shown to FitFileDialog, which sets it
 * up once with delegates that rewrite the size and date cells and a zero-delay timer that model
 * signals restart. When the timer fires, FitColumns measures the cells through those delegates, so
 * the widths match the rewritten texts. Dynamic properties on the dialog and its tree remember
 * what was already done.
 */
#include "platform/gui/file_dialogs.h"

#include <algorithm>

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLayout>
#include <QLocale>
#include <QScreen>
#include <QTimer>
#include <QTreeView>

namespace platform::gui {

namespace {

constexpr int kSizeColumn = 1;
constexpr int kDateColumn = 3;
constexpr const char* kFitted = "tvFileDialogFitted";
constexpr const char* kNameFitted = "tvFileDialogNameFitted";

// The wider of the column's texts and its header title. The cast is needed because QTreeView makes
// its sizeHintForColumn override protected; the virtual call still reaches that override.
int Need(QTreeView* tree, int column) {
  return std::max(static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(column),
                  tree->header()->sectionSizeHint(column));
}

// Size, type and date as wide as their texts; the dialog grows to show
// them when the screen has room. The name takes what is left, up to its
// own widest text, so that the other columns stay in view; the view
// scrolls sideways for the rest.
void FitColumns(QTreeView* tree) {
  QHeaderView* header = tree->header();
  int others = 0;
  for (int c = 1; c < header->count(); ++c) {
    if (header->isSectionHidden(c)) continue;
    if (header->sectionSize(c) < Need(tree, c)) header->resizeSection(c, Need(tree, c));
    others += header->sectionSize(c);
  }
  QWidget* window = tree->window();
  const int name_floor = std::min(Need(tree, 0), 160);
  // Pixels short of showing the other columns plus the name's floor: others 400, floor 160 and a
  // viewport of 500 give 60.
  const int missing = others + name_floor - tree->viewport()->width();
  if (missing > 0 && window != nullptr) {
    const QScreen* screen = window->screen();
    const int room = screen != nullptr ? screen->availableGeometry().width() * 9 / 10 : window->width() + missing;
    // Grows by the shortfall, up to nine tenths of the screen; the inner max keeps a dialog
    // already wider than that from shrinking.
    const int width = std::min(window->width() + missing, std::max(room, window->width()));
    if (width > window->width()) {
      window->resize(width, window->height());
      // Lays the children out now, since the name's width below is taken from the viewport.
      if (window->layout() != nullptr) window->layout()->activate();
    }
  }
  // The dialog's own first width for names is a fixed guess: the first
  // fit replaces it, later ones only widen what the user may have set.
  const int left = std::max(tree->viewport()->width() - others, name_floor);
  const int fitted = std::min(Need(tree, 0), left);
  const bool first = !tree->property(kNameFitted).toBool();
  // An empty folder does not use up the first fit, which waits until there are rows to measure.
  if (first && header->count() > 0 && tree->model() != nullptr && tree->model()->rowCount(tree->rootIndex()) > 0)
    tree->setProperty(kNameFitted, true);
  const int name = first ? fitted : std::max(header->sectionSize(0), fitted);
  if (name != header->sectionSize(0)) header->resizeSection(0, name);
}

class OnShow : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show)
      if (auto* d = qobject_cast<QFileDialog*>(o)) FitFileDialog(d);
    // Returning true would withhold the event from the dialog.
    return false;
  }
};

}  // namespace

QString FileTimeDelegate::Text(const QModelIndex& index) const {
  const QString path = index.siblingAtColumn(0).data(QFileSystemModel::FilePathRole).toString();
  const QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) return index.data().toString();
  return FileTimeText(info.lastModified());
}

// QStyledItemDelegate uses this for both painting and size hints, so the replaced text also
// decides the column's width. The base call comes first because it fills in the model's text.
void FileTimeDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  option->text = Text(index);
}

QString FileTimeText(const QDateTime& time) { return time.toString("yyyy/MM/dd HH:mm"); }

QString FileSizeDelegate::Text(const QModelIndex& index) const {
  const QString path = index.siblingAtColumn(0).data(QFileSystemModel::FilePathRole).toString();
  const QFileInfo info(path);
  if (path.isEmpty() || !info.isFile()) return index.data().toString();
  return FileSizeText(info.size());
}

void FileSizeDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  option->text = Text(index);
}

QString FileSizeText(qint64 bytes) {
  if (bytes < 1024) return QString::fromUtf8("%1 バイト").arg(bytes);
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double size = double(bytes) / 1024;
  // For 2621440 bytes, 2560 KB becomes 2.5 with unit 1, shown as "2.5 MB". The loop stops at TB,
  // the last entry, however large the size.
  int unit = 0;
  while (size >= 1024 && unit < 3) size /= 1024, ++unit;
  return QLocale::c().toString(size, 'f', 1) + " " + kUnits[unit];
}

void FitFileDialog(QFileDialog* dialog) {
  if (dialog == nullptr || dialog->property(kFitted).toBool()) return;
  auto* tree = dialog->findChild<QTreeView*>("treeView");
  if (tree == nullptr) return;  // a native dialog
  // Set only once the tree is found, so a dialog without one is looked at again at its next show.
  dialog->setProperty(kFitted, true);
  // A view does not own its delegates; the tree, as their parent, deletes them.
  tree->setItemDelegateForColumn(kSizeColumn, new FileSizeDelegate(tree));
  tree->setItemDelegateForColumn(kDateColumn, new FileTimeDelegate(tree));
  tree->header()->setStretchLastSection(false);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Entries and their sizes and times arrive from the model's own thread:
  // the columns are fitted once after each burst.
  auto* again = new QTimer(tree);
  again->setSingleShot(true);
  again->setInterval(0);
  QObject::connect(again, &QTimer::timeout, tree, [tree] { FitColumns(tree); });
  auto schedule = [again] { again->start(); };
  if (QAbstractItemModel* model = tree->model()) {
    QObject::connect(model, &QAbstractItemModel::rowsInserted, again, schedule);
    QObject::connect(model, &QAbstractItemModel::dataChanged, again, schedule);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, again, schedule);
    QObject::connect(model, &QAbstractItemModel::modelReset, again, schedule);
  }
  // The tree may show a proxy, which has no directoryLoaded signal, so the file model is looked up
  // in the dialog itself.
  if (auto* files = dialog->findChild<QFileSystemModel*>())
    QObject::connect(files, &QFileSystemModel::directoryLoaded, again, schedule);
  schedule();
}

void FitFileDialogsOnShow(QApplication& app) {
  static OnShow* filter = nullptr;
  if (filter) return;
  filter = new OnShow(&app);
  app.installEventFilter(filter);
}

}  // namespace platform::gui
