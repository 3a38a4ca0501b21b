// The service list ("取得ﾏｼﾝ："): the services of the control machine, or
// of this machine when that one cannot be reached, to choose one from.
#pragma once

#include <string>

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace designer {

class ServiceListDialog : public QDialog {
  Q_OBJECT

 public:
  // false when no list could be had from either machine (message 102).
  ServiceListDialog(const std::string& machine, bool byServiceName, QWidget* parent = nullptr);
  bool filled() const { return filled_; }
  std::string chosen() const { return chosen_; }
  void Choose(int row);
  void accept() override;

 private:
  QLabel* machine_;
  QListWidget* list_;
  QPushButton* ok_;
  bool filled_ = false;
  std::string chosen_;
};

}  // namespace designer
