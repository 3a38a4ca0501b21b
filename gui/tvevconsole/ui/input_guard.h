// While a context menu or a property sheet opened from one is up, input
// that began before it belongs to the view it came from: a key held down
// since then (its auto-repeats and its release) and a mouse button
// released without a press since (the right button that opened the menu).
// Such input is dropped, so that only a click or key of the operator's own
// chooses an item or closes a sheet.
#pragma once

#include <set>

#include <QObject>

namespace evconsole {

class InputGuard : public QObject {
 public:
  InputGuard();
  ~InputGuard() override;
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::set<int> keys_down_;  // keys pressed since the guard began
  bool mouse_pressed_ = false;
};

}  // namespace evconsole
