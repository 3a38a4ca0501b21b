#pragma once

#include <QDialog>
#include <utility>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"

class QLabel;

namespace monitor {

// Confirmation of hiding or showing finished jobs, one selected job at a
// time ("はい", "いいえ", "すべて", "中止"). entries: the selected jobs to
// which the action applies, with their business names (UTF-8).
class HideJobDialog : public QDialog {
  Q_OBJECT
 public:
  HideJobDialog(QWidget* parent, bool show_again, std::vector<std::pair<DWORD, QString>> entries);
  // The same confirmation for a control (caption and verb of the control).
  HideJobDialog(QWidget* parent, const QString& caption, const QString& verb,
                std::vector<std::pair<DWORD, QString>> entries);
  // The jobs confirmed.
  const std::vector<DWORD>& confirmed() const { return confirmed_; }
  QString shownBusiness() const;
  void Yes();
  void No();
  void All();
  void Stop();

 private:
  void ShowCurrent();
  std::vector<std::pair<DWORD, QString>> entries_;
  std::size_t at_ = 0;
  std::vector<DWORD> confirmed_;
  QLabel* business_ = nullptr;
};

}  // namespace monitor
