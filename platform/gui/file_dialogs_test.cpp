// The suite's file dialogs as a user sees them: every column of the detail
// view wide enough for its texts, and the modification time in the
// suite's numeric date form whatever the system's locale is.
#include "platform/gui/file_dialogs.h"

#include <utime.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTreeView>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/gui/testing/gui_testing.h"

namespace platform::gui {
namespace {

TEST(FileDialogsTest, DetailColumnsShowWholeTextsAndNumericDates) {
  testing::App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("nightly-batch-report-of-the-accounts-department.csv");
  std::ofstream(file.toStdString()) << std::string(123456, 'x');
  utimbuf times{};
  times.actime = times.modtime = 1765432100;
  ASSERT_EQ(::utime(file.toLocal8Bit().constData(), &times), 0);

  QFileDialog d(nullptr, "ファイルを開く", dir.path());
  d.setOption(QFileDialog::DontUseNativeDialog);
  d.setViewMode(QFileDialog::Detail);
  d.show();
  auto* tree = d.findChild<QTreeView*>("treeView");
  ASSERT_NE(tree, nullptr);
  auto* model = qobject_cast<QFileSystemModel*>(tree->model());
  ASSERT_NE(model, nullptr);
  QModelIndex row;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        row = model->index(file);
        return row.isValid() && !model->data(row.siblingAtColumn(1)).toString().isEmpty();
      },
      5000));
  auto fits = [&](int c) {
    return tree->header()->sectionSize(c) >=
           std::max(static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(c), tree->header()->sectionSizeHint(c));
  };
  // The date column, the last, ends inside the view.
  auto in_view = [&] {
    return tree->header()->sectionViewportPosition(3) + tree->header()->sectionSize(3) <= tree->viewport()->width();
  };
  testing::Eventually([&] { return fits(1) && fits(2) && fits(3) && in_view(); }, 2000);

  // The date column: digits and slashes, no month name in any language.
  auto* dates = dynamic_cast<FileTimeDelegate*>(tree->itemDelegateForIndex(row.siblingAtColumn(3)));
  ASSERT_NE(dates, nullptr);
  const QString shown = dates->Text(row.siblingAtColumn(3));
  EXPECT_TRUE(QRegularExpression("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}$").match(shown).hasMatch())
      << shown.toStdString();
  EXPECT_EQ(shown, FileTimeText(QDateTime::fromSecsSinceEpoch(1765432100)));
  // The size column in Japanese, in units of 1024.
  auto* sizes = dynamic_cast<FileSizeDelegate*>(tree->itemDelegateForIndex(row.siblingAtColumn(1)));
  ASSERT_NE(sizes, nullptr);
  EXPECT_EQ(sizes->Text(row.siblingAtColumn(1)), QString("120.6 KB"));
  struct Size {
    qint64 bytes;
    const char* shown;
  } const kSizes[] = {{0, "0 バイト"},  {191, "191 バイト"},         {1023, "1023 バイト"},
                      {1024, "1.0 KB"}, {3 * 1024 * 1024, "3.0 MB"}, {1288490189, "1.2 GB"}};
  for (const Size& z : kSizes) EXPECT_EQ(FileSizeText(z.bytes), QString::fromUtf8(z.shown)) << z.bytes;
  // Size, type and date each as wide as the widest text or header, and in
  // view beside the long name.
  for (int c = 1; c < 4; ++c) EXPECT_TRUE(fits(c)) << "column " << c;
  EXPECT_TRUE(in_view());
  EXPECT_TRUE(testing::SaveScreenshot(&d, "file_dialog_detail"));
}

}  // namespace
}  // namespace platform::gui
