/*
 * Builds a small explanatory window whose content is chosen once, in the constructor, by the list
 * type. The job list gets a grid of mark pictures with their meanings, and any other type gets a
 * single centred line of text. Both share the close button and the final placement.
 */
#include "gui/tvmonitor/ui/dialogs/legend_dialog.h"

#include <cstdio>
#include <ctime>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "gui/tvmonitor/ui/windows/row_pictures.h"

namespace monitor {

LegendDialog::LegendDialog(QWidget* parent, ListType type, QPoint at) : QDialog(parent) {
  auto* v = new QVBoxLayout(this);
  if (type == ListType::Jobs) {
    setWindowTitle(Ux("ジョブタイプアイコン"));
    // The pictures of the job list's mark cell, as the rows draw them.
    struct Row {
      JobMark mark;
      const char* text;
    } const kRows[] = {
        {JobMark::kDtl, "派生ｼﾞｮﾌﾞ有り"}, {JobMark::kNet, "ｼﾞｮﾌﾞﾈｯﾄ"}, {JobMark::kCon, "継続実行"},
        {JobMark::kOut, "標準出力"},      {JobMark::kSch, "ｽｹｼﾞｭｰﾙ"},  {JobMark::kRpt, "繰り返し"},
        {JobMark::kRptC, "繰り返し継続"}, {JobMark::kNml, "その他"},
    };
    auto* g = new QGridLayout;
    v->addLayout(g);
    int r = 0;
    const QSize size = MarkSize(fontMetrics());
    for (const Row& row : kRows) {
      auto* pic = new QLabel(this);
      // Drawn at twice the row's mark size, which follows this dialog's font.
      pic->setPixmap(MarkPicture(row.mark, size * 2));
      g->addWidget(pic, r, 0);
      // The row number advances here, after picture and text have both used it.
      g->addWidget(new QLabel(Ux(row.text), this), r++, 1);
    }
  } else {
    setWindowTitle(Ux("ジョブキューガイド"));
    auto* l = new QLabel(Ux(" * ：ＴａｖｏＰｌａｎから起動されたジョブ "), this);
    l->setAlignment(Qt::AlignCenter);
    v->addWidget(l);
  }
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* close = Button(this, row, "閉じる");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // The size is settled from the finished layout before the window is placed.
  adjustSize();
  move(at);
}

QStringList LegendDialog::texts() const {
  QStringList out;
  // Picture labels carry a pixmap and no text, so they are skipped; the job legend yields its
  // eight descriptions.
  for (const QLabel* l : findChildren<QLabel*>())
    if (!l->text().isEmpty()) out << l->text();
  return out;
}

}  // namespace monitor
