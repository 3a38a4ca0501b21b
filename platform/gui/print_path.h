// The one way a window prints. It keeps the printer its set-up dialog
// chose; each print goes to that printer, else to the machine's default
// printer, else into a PDF file the window names (no printer attached);
// the preview draws on the set-up printer or on a fresh one laid out the
// same way. What the machine offers comes through PrintDevices, so tests
// print into PDF files whatever printers the machine has.
#pragma once

#include <functional>
#include <memory>

#include <QString>

class QPagedPaintDevice;
class QPrinter;
class QPrintPreviewDialog;
class QWidget;

namespace platform::gui {

class Effects;

// The printers of the machine.
class PrintDevices {
 public:
  virtual ~PrintDevices() = default;
  // The default printer's name; empty: no printer is attached.
  virtual QString DefaultPrinter() const;
  static PrintDevices& System();
};

// A machine without printers (tests): every print without a set-up
// printer goes into its PDF file.
class NoPrinters : public PrintDevices {
 public:
  QString DefaultPrinter() const override { return {}; }
};

// How one print lays out its paper.
struct PaperSetup {
  QString doc_name;   // the print job's name
  QString pdf_title;  // a PDF file's title (empty: doc_name)
  QString creator;    // a PDF file's creator
  // The paper of a printer or file this print makes; the set-up printer
  // keeps what its dialog chose unless override_setup.
  bool landscape = false;
  bool full_page = false;  // the margins are the caller's own
  bool override_setup = false;
};

// The device of one print; empty when there is none (no PDF file named).
class PrintTarget {
 public:
  PrintTarget() = default;
  PrintTarget(PrintTarget&&) noexcept;
  PrintTarget& operator=(PrintTarget&&) noexcept;
  ~PrintTarget();
  explicit operator bool() const { return device_ != nullptr; }
  QPagedPaintDevice* device() const { return device_; }
  QPrinter* printer() const { return device_ ? printer_ : nullptr; }
  // The device as a printer when it is a real one: a cancel aborts its job.
  QPrinter* spooler() const;
  const QString& pdf_file() const { return pdf_file_; }
  // A print that did not finish leaves no half document behind.
  void Discard();

 private:
  friend class PrintPath;
  std::unique_ptr<QPrinter> own_;
  QPagedPaintDevice* device_ = nullptr;
  QPrinter* printer_ = nullptr;
  QString pdf_file_;
};

class PrintPath {
 public:
  explicit PrintPath(Effects& effects, PrintDevices* devices = nullptr);
  ~PrintPath();

  // The printer set-up: the kept printer's dialog (a first set-up starts
  // from the default printer); only an accepted dialog changes it.
  bool Setup(QWidget* owner, const QString& title);
  // The set-up printer; null before a set-up was accepted.
  QPrinter* printer() const { return printer_.get(); }

  // The device of one print: the set-up printer, else the default printer,
  // else a PDF file by choose_pdf (empty or none: no device).
  PrintTarget Open(const PaperSetup& paper, const std::function<QString()>& choose_pdf);
  // Into the PDF file path, whatever printers there are.
  static PrintTarget OpenPdf(const QString& path, const PaperSetup& paper);
  // The save dialog for a PDF file, through the effects; empty: cancelled.
  QString ChoosePdf(QWidget* owner, const QString& title) const;

  // The preview dialog: render draws the pages on each request, extend
  // adds to the dialog before it runs. The dialog's result.
  int Preview(QWidget* owner, const QString& title, const PaperSetup& paper,
              const std::function<void(QPrinter&)>& render,
              const std::function<void(QPrintPreviewDialog&)>& extend = {});

  PrintDevices& devices() const { return *devices_; }

 private:
  Effects& effects_;
  PrintDevices* devices_;
  std::unique_ptr<QPrinter> printer_;
};

}  // namespace platform::gui
