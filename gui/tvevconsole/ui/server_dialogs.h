// Choosing a server (connecting, or the source of an import and the target
// of an export): an editable list of the servers used so far and those that
// answer a discovery; and the choice of definitions to import.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>

class QComboBox;
class QListWidget;

namespace platform::gui {
class Cp932ByteLimit;
}

namespace evconsole {

class CConnectDialog : public QDialog {
 public:
  // except: a server not offered (the connected one, for import and export).
  CConnectDialog(const QString& title, const std::vector<std::string>& servers, const std::string& except,
                 std::function<std::vector<std::string>()> discover, QWidget* parent = nullptr);
  static constexpr int kMaxServer = 15;  // bytes
  std::string server() const;            // CP932, upper case, as shown
  void SetServer(const QString& name);
  // OK refuses a name longer than kMaxServer bytes, with its message.
  void accept() override;
  // The search button: the list replaced by the servers that answer (the
  // first selected), or emptied with the message when none does.
  void Search();
  QComboBox* servers() const { return combo_; }
  std::function<void(const QString&)> warn;

 private:
  QComboBox* combo_;
  platform::gui::Cp932ByteLimit* limit_;
  std::function<std::vector<std::string>()> discover_;
  std::string except_;
};

class CEDrivImportDialog : public QDialog {
 public:
  static constexpr std::size_t kMaxImport = 256;
  CEDrivImportDialog(const QString& server, const std::vector<std::string>& names, QWidget* parent = nullptr);
  // The rows chosen, in list order, at most kMaxImport.
  std::vector<int> selection() const;
  QListWidget* list() const { return list_; }
  void Select(const std::vector<int>& rows);

 private:
  QListWidget* list_;
};

}  // namespace evconsole
