// The diagram of the shown definition: one item per box and per line,
// made, moved and removed only when the definition reports a change.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include <QGraphicsScene>
#include <QIcon>

#include "gui/tvevconsole/ui/box_item.h"
#include "gui/tvevconsole/ui/line_item.h"

namespace evconsole {

class DiagramScene : public QGraphicsScene {
 public:
  using IconFor = std::function<QIcon(const CBoxItemProp&)>;
  DiagramScene(IconFor icons, const bool* show_names, QObject* parent = nullptr);
  ~DiagramScene() override;
  // The definition to show (null: none); the scene listens to it.
  void SetDefinition(CEveDrivData* def);
  CEveDrivData* definition() const { return def_; }
  BoxItem* Box(int n) const;
  LineItem* Line(int n) const;
  void Rebuild();
  // While a page is printed the items leave out the selection marks.
  void SetPrinting(bool on) { printing_ = on; }
  bool printing() const { return printing_; }
  // Box names and line labels are drawn only while names are shown.
  bool names_shown() const { return show_names_ && *show_names_; }
  // The rubber band's rectangle while the mouse draws one.
  void SetBand(std::optional<QRect> band) {
    band_ = band;
    update();
  }
  std::optional<QRect> band() const { return band_; }
  // The feedback of a mouse gesture: the dragged selection's outline, the
  // line being drawn (dotted, in black).
  void SetFeedback(std::optional<QRect> outline, std::optional<QLine> preview) {
    outline_ = outline;
    preview_ = preview;
    update();
  }
  // While the keyboard moves boxes: how far, else nothing.
  std::function<std::optional<Point>()> move_offset;

 protected:
  void drawBackground(QPainter* p, const QRectF& rect) override;
  void drawForeground(QPainter* p, const QRectF& rect) override;

 private:
  void AddBox(int n);
  void RemoveBox(int n);
  void ChangeBox(int n);
  void AddLine(int n);
  void RemoveLine(int n);
  void RaiseSelectedLine();
  void Clear();

  IconFor icons_;
  const bool* show_names_;
  CEveDrivData* def_ = nullptr;
  int listen_token_ = 0;
  bool printing_ = false;
  std::optional<QRect> band_;
  std::optional<QRect> outline_;
  std::optional<QLine> preview_;
  std::map<int, BoxItem*> boxes_;
  std::map<int, LineItem*> lines_;
};

}  // namespace evconsole
