#include "gui/tvevconsole/ui/input_guard.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace evconsole {

InputGuard::InputGuard() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

InputGuard::~InputGuard() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool InputGuard::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
      auto* k = static_cast<QKeyEvent*>(event);
      // Each event reaches the filter once per receiver it is sent on to;
      // only a fresh press counts, an auto-repeat counts when its key went
      // down here.
      if (!k->isAutoRepeat()) {
        if (event->type() == QEvent::KeyPress) keys_down_.insert(k->key());
        return false;
      }
      if (keys_down_.count(k->key())) return false;
      // A key held since before: taken as overridden, so that no shortcut
      // fires for it either, and dropped.
      event->accept();
      return true;
    }
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(event);
      const bool ours = keys_down_.count(k->key()) != 0;
      if (ours && !k->isAutoRepeat()) keys_down_.erase(k->key());
      return !ours;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: mouse_pressed_ = true; return false;
    case QEvent::MouseButtonRelease: return !mouse_pressed_;
    default: return QObject::eventFilter(watched, event);
  }
}

}  // namespace evconsole
