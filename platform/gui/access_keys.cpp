/*
 * Sets the buddy of labels whose text names an access key, by searching the layouts for the field
 * that comes after each label. An application-wide event filter starts the search when a window is
 * shown. FieldAfter locates the label in the layout tree, and FirstField descends into what
 * follows until a widget takes Tab focus. Labels that already have a buddy are skipped, so
 * repeated runs keep earlier choices.
 */
#include "platform/gui/access_keys.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QWidget>

namespace platform::gui {
namespace {

// "&X" with X not another "&".
bool NamesAccessKey(const QString& text) {
  // In "A&&B&C" the pair at 1 is skipped and the "&" at 4 returns true; a lone "&" at the end
  // names nothing.
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') return true;
    ++i;  // "&&" is an ampersand
  }
  return false;
}

bool TakesFocus(const QWidget* w) {
  return w && !w->isWindow() && (w->focusPolicy() & Qt::TabFocus) && !qobject_cast<const QLabel*>(w);
}

QWidget* FirstField(QLayoutItem* item);

QWidget* FirstFieldIn(QWidget* w) {
  if (!w) return nullptr;
  // The widget itself goes before its children, so a focusable composite is returned whole, not
  // one of its inner parts.
  if (TakesFocus(w)) return w;
  for (QWidget* c : w->findChildren<QWidget*>(Qt::FindChildrenRecursively))
    if (TakesFocus(c)) return c;
  return nullptr;
}

QWidget* FirstFieldIn(QLayout* l) {
  if (!l) return nullptr;
  for (int i = 0; i < l->count(); ++i)
    if (QWidget* w = FirstField(l->itemAt(i))) return w;
  return nullptr;
}

QWidget* FirstField(QLayoutItem* item) {
  if (!item) return nullptr;
  if (item->widget()) return FirstFieldIn(item->widget());
  return FirstFieldIn(item->layout());
}

// The field that follows label in layout l (nullptr when l does not hold it).
QWidget* FieldAfter(QLayout* l, QLabel* label, bool* found) {
  const int at = l->indexOf(label);
  if (at >= 0) {
    *found = true;
    if (auto* form = qobject_cast<QFormLayout*>(l)) {
      int row = -1;
      QFormLayout::ItemRole role;
      form->getItemPosition(at, &row, &role);
      // Only a label in the label column has a field; one placed as a field or spanning the row
      // gets none.
      if (role == QFormLayout::LabelRole) return FirstField(form->itemAt(row, QFormLayout::FieldRole));
      return nullptr;
    }
    if (auto* grid = qobject_cast<QGridLayout*>(l)) {
      int row = 0, column = 0, rows = 0, columns = 0;
      grid->getItemPosition(at, &row, &column, &rows, &columns);
      // Starts past the label's own span: at column 0 spanning 2, the first cell tried is 2.
      for (int c = column + columns; c < grid->columnCount(); ++c)
        if (QLayoutItem* next = grid->itemAtPosition(row, c); next && next->widget() != label)
          if (QWidget* w = FirstField(next)) return w;
      return nullptr;
    }
    for (int i = at + 1; i < l->count(); ++i)
      if (QWidget* w = FirstField(l->itemAt(i))) return w;
    return nullptr;
  }
  for (int i = 0; i < l->count(); ++i) {
    if (QLayout* inner = l->itemAt(i)->layout()) {
      QWidget* w = FieldAfter(inner, label, found);
      // Once the label is found the search ends, even without a field, so a later field of the
      // outer layout is not taken.
      if (*found) return w;
    }
  }
  return nullptr;
}

bool Unbound(const QLabel* l) { return l->buddy() == nullptr && NamesAccessKey(l->text()); }

class OnShow : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->isWidgetType()) {
      auto* w = static_cast<QWidget*>(o);
      // Child widgets get Show events too; only windows start a scan.
      if (w->isWindow()) GiveLabelsTheirFields(w);
    }
    return false;
  }
};

}  // namespace

int GiveLabelsTheirFields(QWidget* root) {
  if (!root) return 0;
  int given = 0;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!Unbound(label) || !label->parentWidget() || !label->parentWidget()->layout()) continue;
    bool found = false;
    if (QWidget* field = FieldAfter(label->parentWidget()->layout(), label, &found)) {
      label->setBuddy(field);
      ++given;
    }
  }
  return given;
}

QStringList LabelsShowingTheirKey(QWidget* root) {
  QStringList out;
  if (!root) return out;
  for (QLabel* label : root->findChildren<QLabel*>())
    if (Unbound(label)) out << label->text();
  return out;
}

void GiveLabelsTheirFieldsOnShow(QApplication& app) {
  static OnShow* filter = nullptr;
  if (filter) return;
  filter = new OnShow(&app);
  app.installEventFilter(filter);
}

}  // namespace platform::gui
