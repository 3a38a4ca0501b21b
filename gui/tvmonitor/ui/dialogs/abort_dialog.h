#pragma once

#include <QDialog>
#include <QString>

class QLabel;

namespace monitor {

// What the progress window of a printing or a CSV export shows: the
// caller's caption, the label ("印刷中...") and the text (the list window's
// title).
struct AbortForm {
  QString caption, label, text;
};

// The progress window (dialog 153). "ｷｬﾝｾﾙ" (or Cancel()) moves the state
// from running (1) to cancelled (2), says so and closes.
class AbortDialog : public QDialog {
  Q_OBJECT
 public:
  AbortDialog(QWidget* parent, const AbortForm& form);
  // What it shows.
  AbortForm form() const;
  int state() const { return state_; }
  // The cancel button's work.
  void Cancel();
 signals:
  void cancelled();

 private:
  QLabel *label_ = nullptr, *text_ = nullptr;
  int state_ = 1;
};

}  // namespace monitor
