#include "platform/gui/print_path.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QTemporaryDir>

#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace platform::gui {
namespace {

// A machine with one printer.
class OnePrinter : public PrintDevices {
 public:
  QString DefaultPrinter() const override { return "office"; }
};

bool IsPdf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) && f.read(4) == "%PDF";
}

void DrawAPage(QPagedPaintDevice& device) {
  QPainter p(&device);
  p.drawText(100, 100, "page");
}

// Without a printer a print goes into the PDF file the window names; no
// name, no print; a print that did not finish leaves no file.
TEST(PrintPath, WithoutAPrinterAPrintGoesIntoTheNamedPdf) {
  testing::App();
  testing::RecordingEffects effects;
  NoPrinters none;
  PrintPath path(effects, &none);
  QTemporaryDir dir;
  EXPECT_FALSE(path.Open({}, [] { return QString(); }));
  EXPECT_FALSE(path.Open({}, nullptr));

  QString file = dir.filePath("list.pdf");
  PaperSetup paper;
  paper.doc_name = "job";
  paper.pdf_title = "the list";
  paper.landscape = true;
  paper.full_page = true;
  {
    PrintTarget t = path.Open(paper, [&] { return file; });
    ASSERT_TRUE(t);
    EXPECT_EQ(t.pdf_file(), file);
    EXPECT_EQ(t.spooler(), nullptr) << "a PDF file has no job to abort";
    EXPECT_EQ(t.printer()->docName(), "the list");
    EXPECT_EQ(t.printer()->pageLayout().orientation(), QPageLayout::Landscape);
    EXPECT_TRUE(t.printer()->fullPage());
    DrawAPage(*t.device());
  }
  EXPECT_TRUE(IsPdf(file));

  QString torn = dir.filePath("torn.pdf");
  PrintTarget t = path.Open(paper, [&] { return torn; });
  DrawAPage(*t.device());
  t.Discard();
  EXPECT_FALSE(t);
  EXPECT_FALSE(QFile::exists(torn));
}

// The set-up printer: kept only from an accepted dialog, edited by the next
// set-up, and every print goes to it without a PDF file being asked for;
// its paper stays as set up unless the print overrides it.
TEST(PrintPath, TheSetUpPrinterTakesEveryPrint) {
  testing::App();
  testing::RecordingEffects effects;
  NoPrinters none;
  PrintPath path(effects, &none);
  EXPECT_FALSE(path.Setup(nullptr, "set-up"));
  EXPECT_EQ(path.printer(), nullptr);
  ASSERT_EQ(effects.dialogs.size(), 1u);
  EXPECT_EQ(effects.dialogs[0], "set-up");

  effects.answer_dialog = [](QDialog& d) {
    EXPECT_NE(dynamic_cast<QPrintDialog*>(&d), nullptr);
    return int(QDialog::Accepted);
  };
  ASSERT_TRUE(path.Setup(nullptr, "set-up"));
  QPrinter* chosen = path.printer();
  ASSERT_NE(chosen, nullptr);
  ASSERT_TRUE(path.Setup(nullptr, "set-up"));
  EXPECT_EQ(path.printer(), chosen) << "a second set-up edits the kept printer";

  PaperSetup paper;
  paper.doc_name = "job";
  paper.landscape = true;
  bool asked = false;
  PrintTarget t = path.Open(paper, [&] {
    asked = true;
    return QString();
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(asked);
  EXPECT_EQ(t.printer(), chosen);
  EXPECT_EQ(chosen->docName(), "job");
  EXPECT_EQ(chosen->pageLayout().orientation(), QPageLayout::Portrait);
  paper.override_setup = true;
  path.Open(paper, nullptr);
  EXPECT_EQ(chosen->pageLayout().orientation(), QPageLayout::Landscape);
}

// With a default printer and no set-up, a print goes to that printer.
TEST(PrintPath, TheDefaultPrinterTakesAPrintWithoutASetUp) {
  testing::App();
  testing::RecordingEffects effects;
  OnePrinter one;
  PrintPath path(effects, &one);
  bool asked = false;
  PrintTarget t = path.Open({}, [&] {
    asked = true;
    return QString();
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(t.pdf_file().isEmpty());
  EXPECT_NE(t.printer(), path.printer());
}

// The preview draws through the caller's render on a printer laid out as
// the print would be; the window's own additions reach the dialog.
TEST(PrintPath, ThePreviewRendersOnALaidOutPrinter) {
  testing::App();
  testing::RecordingEffects effects;
  PrintPath path(effects, nullptr);
  int drawn = 0;
  QPageLayout::Orientation seen = QPageLayout::Portrait;
  effects.answer_dialog = [](QDialog& d) {
    if (auto* w = d.findChild<QPrintPreviewWidget*>()) w->updatePreview();
    return 7;
  };
  PaperSetup paper;
  paper.landscape = true;
  bool extended = false;
  const int result = path.Preview(
      nullptr, "preview", paper,
      [&](QPrinter& p) {
        ++drawn;
        seen = p.pageLayout().orientation();
        DrawAPage(p);
      },
      [&](QPrintPreviewDialog&) { extended = true; });
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(extended);
  EXPECT_GE(drawn, 1);
  EXPECT_EQ(seen, QPageLayout::Landscape);
  ASSERT_EQ(effects.dialogs.size(), 1u);
  EXPECT_EQ(effects.dialogs[0], "preview");
}

}  // namespace
}  // namespace platform::gui
