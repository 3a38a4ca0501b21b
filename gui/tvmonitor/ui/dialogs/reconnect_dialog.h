#pragma once

#include <QDialog>

class QLabel;

namespace monitor {

// "再接続中": shown while the monitor reconnects on its own.
class ReconnectDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ReconnectDialog(QWidget* parent);
  void setAttempt(int n, int of);
 signals:
  void cancelled();

 private:
  QLabel* attempt_ = nullptr;
};

}  // namespace monitor
