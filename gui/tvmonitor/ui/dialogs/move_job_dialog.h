#pragma once

#include <QDialog>

class QLabel;

namespace monitor {

// Move confirmation (dialog 155): the dragged job's business name and
// the target window's queue; "はい" sends, "いいえ" does not.
class MoveJobDialog : public QDialog {
  Q_OBJECT
 public:
  MoveJobDialog(QWidget* parent, const QString& business, const QString& target_queue);
  QString business() const;
  QString queue() const;

 private:
  QLabel *business_ = nullptr, *queue_ = nullptr;
};

}  // namespace monitor
