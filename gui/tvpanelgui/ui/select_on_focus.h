// Fields of the business menu's dialogs whose whole text is selected when
// they take the focus, by the mouse as much as by the keyboard, so that
// what is typed next replaces it.
#pragma once

#include <QEvent>
#include <QLineEdit>
#include <QObject>
#include <QTimer>

namespace panel {

class SelectOnFocus : public QObject {
 public:
  // Selects edit's whole text each time it takes the focus; owner is the
  // widget that takes it for the edit (a spin box), else the edit itself.
  static void On(QLineEdit* edit, QWidget* owner = nullptr) {
    QWidget* w = owner != nullptr ? owner : edit;
    w->installEventFilter(new SelectOnFocus(edit, w));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) {
      // After the click that gave the focus has placed the caret.
      QLineEdit* e = edit_;
      auto* w = static_cast<QWidget*>(watched);
      QTimer::singleShot(0, e, [e, w] {
        if (w->hasFocus()) e->selectAll();
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  SelectOnFocus(QLineEdit* edit, QObject* parent) : QObject(parent), edit_(edit) {}
  QLineEdit* edit_;
};

}  // namespace panel
