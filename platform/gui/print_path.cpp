/*
 * Picks the device a print is drawn on and lays out its paper before the caller starts to draw. A
 * PrintPath keeps at most one printer, taken from an accepted set-up dialog; Open lends that one
 * out, while a default printer or PDF file is made anew and owned by the returned PrintTarget. A
 * target on the kept printer must therefore not outlive its PrintPath. Dialogs run through
 * Effects, which lets a test answer them.
 */
#include "platform/gui/print_path.h"

#include <QFile>
#include <QFileDialog>
#include <QPageLayout>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPrinterInfo>

#include "platform/gui/effects.h"

namespace platform::gui {
namespace {

// set_up: the set-up printer, whose paper stays as its dialog chose unless
// the print overrides it.
void LayOut(QPrinter& p, const PaperSetup& paper, bool set_up) {
  // The job name belongs to the print and not to the paper, so it is set even when the set-up
  // printer keeps its layout.
  if (!paper.doc_name.isEmpty()) p.setDocName(paper.doc_name);
  if (set_up && !paper.override_setup) return;
  if (!paper.creator.isEmpty()) p.setCreator(paper.creator);
  if (paper.full_page) p.setFullPage(true);
  if (paper.landscape) p.setPageOrientation(QPageLayout::Landscape);
}

}  // namespace

QString PrintDevices::DefaultPrinter() const { return QPrinterInfo::defaultPrinter().printerName(); }

PrintDevices& PrintDevices::System() {
  static PrintDevices system;
  return system;
}

// Defaulted here because the header only forward-declares QPrinter, and the unique_ptr member
// needs the complete type to delete it.
PrintTarget::PrintTarget(PrintTarget&&) noexcept = default;
PrintTarget& PrintTarget::operator=(PrintTarget&&) noexcept = default;
PrintTarget::~PrintTarget() = default;

QPrinter* PrintTarget::spooler() const {
  return printer_ && printer_->outputFormat() == QPrinter::NativeFormat ? printer_ : nullptr;
}

void PrintTarget::Discard() {
  own_.reset();  // the file is closed before it goes
  // For an owned printer these pointers now dangle; clearing them also makes the target test
  // false. For the set-up printer own_ was empty, so that printer survives.
  device_ = nullptr;
  printer_ = nullptr;
  if (!pdf_file_.isEmpty()) QFile::remove(pdf_file_);
  pdf_file_.clear();
}

PrintPath::PrintPath(Effects& effects, PrintDevices* devices)
    : effects_(effects), devices_(devices ? devices : &PrintDevices::System()) {}

PrintPath::~PrintPath() = default;

bool PrintPath::Setup(QWidget* owner, const QString& title) {
  std::unique_ptr<QPrinter> fresh;
  if (!printer_) {
    fresh = std::make_unique<QPrinter>(QPrinter::HighResolution);
    const QString name = devices_->DefaultPrinter();
    if (!name.isEmpty()) fresh->setPrinterName(name);
  }
  QPrintDialog d(printer_ ? printer_.get() : fresh.get(), owner);
  d.setWindowTitle(title);
  if (effects_.RunDialog(d) != QDialog::Accepted) return false;
  // Only now does a first set-up count: on a cancel the fresh printer dies with this call and
  // printer_ stays null.
  if (fresh) printer_ = std::move(fresh);
  return true;
}

PrintTarget PrintPath::Open(const PaperSetup& paper, const std::function<QString()>& choose_pdf) {
  PrintTarget t;
  if (printer_) {
    LayOut(*printer_, paper, true);
    t.device_ = t.printer_ = printer_.get();
    return t;
  }
  const QString name = devices_->DefaultPrinter();
  if (!name.isEmpty()) {
    t.own_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    t.own_->setPrinterName(name);
    LayOut(*t.own_, paper, false);
    t.device_ = t.printer_ = t.own_.get();
    return t;
  }
  // No printer is attached: the pages go into a PDF file.
  const QString path = choose_pdf ? choose_pdf() : QString();
  if (path.isEmpty()) return t;
  return OpenPdf(path, paper);
}

PrintTarget PrintPath::OpenPdf(const QString& path, const PaperSetup& paper) {
  PrintTarget t;
  t.own_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
  t.own_->setOutputFormat(QPrinter::PdfFormat);
  t.own_->setOutputFileName(path);
  LayOut(*t.own_, paper, false);
  // Runs after LayOut so that the title wins: with doc_name "job" and pdf_title "the list" the
  // document is named "the list".
  if (!paper.pdf_title.isEmpty()) t.own_->setDocName(paper.pdf_title);
  t.device_ = t.printer_ = t.own_.get();
  t.pdf_file_ = path;
  return t;
}

QString PrintPath::ChoosePdf(QWidget* owner, const QString& title) const {
  QFileDialog f(owner, title, {}, "PDF (*.pdf)");
  f.setOption(QFileDialog::DontUseNativeDialog);
  f.setAcceptMode(QFileDialog::AcceptSave);
  f.setDefaultSuffix("pdf");
  if (effects_.RunDialog(f) != QDialog::Accepted || f.selectedFiles().isEmpty()) return {};
  return f.selectedFiles().front();
}

int PrintPath::Preview(QWidget* owner, const QString& title, const PaperSetup& paper,
                       const std::function<void(QPrinter&)>& render,
                       const std::function<void(QPrintPreviewDialog&)>& extend) {
  QPrinter fresh(QPrinter::HighResolution);
  QPrinter* p = printer_ ? printer_.get() : &fresh;
  // With no set-up printer p points at fresh, so the comparison with null is false and the whole
  // layout is applied.
  LayOut(*p, paper, p == printer_.get());
  QPrintPreviewDialog d(p, owner);
  d.setWindowTitle(title);
  // Capturing render by reference holds because the connection ends with d, inside this call.
  QObject::connect(&d, &QPrintPreviewDialog::paintRequested, &d, [&render](QPrinter* on) { render(*on); });
  if (extend) extend(d);
  return effects_.RunDialog(d);
}

}  // namespace platform::gui
