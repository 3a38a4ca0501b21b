// The queue dialog's second window: the running machines related to one
// job queue, as the server lists them.
#pragma once

#include <cstdint>
#include <string>

#include <QDialog>

class QLabel;
class QListWidget;

namespace tvdialogs {

class RelatedMachinesDialog : public QDialog {
 public:
  RelatedMachinesDialog(QWidget* owner, std::string server, std::string queue);
  // Lists the machines; 0, or the listing's error code (the list stays empty).
  std::uint32_t Fill();

 private:
  std::string server_, queue_;  // CP932
  QLabel* queue_label_;
  QListWidget* list_;
};

}  // namespace tvdialogs
