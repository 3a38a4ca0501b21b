#pragma once

#include <QDialog>

namespace monitor {

// "再接続中": shown while the monitor reconnects on its own.
class ReconnectDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ReconnectDialog(QWidget* parent);
 signals:
  void cancelled();

 protected:
  void showEvent(QShowEvent* e) override;
};

}  // namespace monitor
