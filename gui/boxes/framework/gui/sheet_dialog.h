// The Qt face of the box sheets: a modal dialog with one tab per page,
// each page's widgets built from its dialog's control table (dialog units
// to pixels), OK, Cancel and Help (F1 too). Control states are copied from the
// widgets into the page before every call of the page's logic and back
// afterwards; widgets are named by their control ids ("1001"; the buttons
// "1", "2" and "9"), which is how tests find them.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include <QDialog>

#include "gui/boxes/framework/page_model.h"

class QComboBox;
class QStackedWidget;
class QTabBar;
class QWidget;

namespace tvbox::gui {

class PageWidget;

// The effects of a running sheet: message boxes, the client API's pickers
// and the help viewer, owned by the dialog.
class QtEffects : public SheetEffects {
 public:
  explicit QtEffects(QWidget* owner) : owner_(owner), pickers_(owner) {}
  void Message(const std::string& text, MsgIcon icon) override;
  platform::gui::Pickers& pickers() override { return pickers_; }
  void OpenHelp(const std::string& help_file, std::uint32_t context) override;
  QComboBox* IconCombo(const CSigDeskBoxPPageBase& page, int id) override;
  void SetPages(const std::vector<PageWidget*>* pages) { pages_ = pages; }

 private:
  // The client library's pickers, owned by the sheet's dialog.
  class OwnedPickers : public platform::gui::Pickers {
   public:
    explicit OwnedPickers(QWidget* owner) : owner_(owner) {}
    std::optional<std::string> OpenFile(const platform::gui::FileRequest& request) override;
    std::optional<std::string> SaveFile(const platform::gui::FileRequest& request) override;
    std::optional<std::string> Folder(const platform::gui::FolderRequest& request) override;
    std::optional<std::string> Item(const platform::gui::ItemRequest& request) override;

   private:
    QWidget* owner_;
  };
  QWidget* owner_;
  OwnedPickers pickers_;
  const std::vector<PageWidget*>* pages_ = nullptr;
};

class SheetDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SheetDialog(CSigDeskBoxPSheet& sheet, QWidget* parent = nullptr);
  ~SheetDialog() override;

  CSigDeskBoxPSheet& sheet() { return sheet_; }
  // A user action on a control of a page: the page's logic runs between
  // copying the widgets in and the states out.
  void Dispatch(PageWidget* page, int id, Notify what);

 protected:
  void showEvent(QShowEvent* e) override;
  // F1, wherever the focus is on the sheet, is the Help command.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void PullAll();
  void PushAll();
  void SelectPage(int index);
  void OnOk();
  void OnHelp();

  CSigDeskBoxPSheet& sheet_;
  QtEffects effects_;
  QTabBar* tabs_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  std::vector<PageWidget*> pages_;
  bool opened_ = false;
};

// Runs a sheet modally: 1 when the user confirmed, 2 otherwise.
int RunSheetModal(CSigDeskBoxPSheet& sheet);

// Dialog units to pixels for the sheets' font.
int DluX(int x);
int DluY(int y);

}  // namespace tvbox::gui
