#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace monitor {

// The progress window of a printing or a CSV export (dialog 153): the
// caller's caption, label ("印刷中...") and text (the list window's title);
// "ｷｬﾝｾﾙ" moves the state from running (1) to cancelled (2) and closes.
class AbortDialog : public QDialog {
  Q_OBJECT
 public:
  AbortDialog(QWidget* parent, const QString& caption, const QString& label, const QString& text);
  int state() const { return state_; }
  QLabel *label = nullptr, *text = nullptr;
  QPushButton* cancel = nullptr;

 private:
  int state_ = 1;
};

}  // namespace monitor
