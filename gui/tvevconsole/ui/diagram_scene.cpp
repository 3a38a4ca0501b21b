/*
 * Mirrors one definition as graphics items and paints what belongs to no single item.
 * SetDefinition registers callbacks with the definition; each reported change then adds, removes
 * or refreshes the items concerned, and a reset rebuilds them all. The maps find items by the
 * definition's own box and line numbers. Painting runs from the background's dots through the
 * items to the foreground's names and marks, and printing_ leaves out what belongs only on the
 * screen.
 */
#include "gui/tvevconsole/ui/diagram_scene.h"

#include <QPainter>

#include "gui/tvevconsole/core/eve_driv_data.h"

namespace evconsole {

// The address of the names switch is kept, not its value, so a change shows at the next repaint
// and the flag has to outlive the scene.
DiagramScene::DiagramScene(IconFor icons, const bool* show_names, QObject* parent)
    : QGraphicsScene(0, 0, kCanvasWidth, kCanvasHeight, parent), icons_(std::move(icons)), show_names_(show_names) {}

// Stops listening, so that the definition does not call into a destroyed scene. The definition
// therefore has to be alive still, or have been replaced by null before.
DiagramScene::~DiagramScene() { SetDefinition(nullptr); }

void DiagramScene::SetDefinition(CEveDrivData* def) {
  // The token belongs to the old definition, so it is given back before def_ changes. Setting the
  // same definition again thus leaves one registration, not two.
  if (def_) def_->Unlisten(listen_token_);
  def_ = def;
  listen_token_ = 0;
  if (def_) {
    DefListener l;
    l.box_added = [this](int n) { AddBox(n); };
    l.box_removed = [this](int n) { RemoveBox(n); };
    l.box_changed = [this](int n) { ChangeBox(n); };
    l.line_added = [this](int n) { AddLine(n); };
    l.line_removed = [this](int n) { RemoveLine(n); };
    l.line_changed = [this](int n) {
      if (LineItem* i = Line(n)) i->Refresh();
    };
    l.selection_changed = [this] {
      RaiseSelectedLine();
      update();
    };
    l.reset = [this] { Rebuild(); };
    listen_token_ = def_->Listen(std::move(l));
  }
  Rebuild();
}

// Deleting a graphics item also takes it out of the scene; the maps are emptied afterwards so that
// no dead pointer stays.
void DiagramScene::Clear() {
  for (auto& [n, i] : lines_) delete i;
  for (auto& [n, i] : boxes_) delete i;
  lines_.clear();
  boxes_.clear();
}

void DiagramScene::Rebuild() {
  Clear();
  if (def_) {
    for (const auto& [n, b] : def_->Boxes()) AddBox(n);
    for (const auto& [n, l] : def_->Lines()) AddLine(n);
  }
  update();
}

BoxItem* DiagramScene::Box(int n) const {
  auto it = boxes_.find(n);
  return it == boxes_.end() ? nullptr : it->second;
}

LineItem* DiagramScene::Line(int n) const {
  auto it = lines_.find(n);
  return it == lines_.end() ? nullptr : it->second;
}

// A number already shown, or one the definition does not hold, is ignored, so a repeated report
// does no harm.
void DiagramScene::AddBox(int n) {
  if (boxes_.count(n) || !def_->Box(n)) return;
  auto* item = new BoxItem(*def_, n, icons_ ? icons_(*def_->Box(n)) : QIcon(), show_names_);
  addItem(item);
  boxes_[n] = item;
}

void DiagramScene::RemoveBox(int n) {
  if (BoxItem* i = Box(n)) {
    delete i;
    boxes_.erase(n);
  }
}

void DiagramScene::ChangeBox(int n) {
  BoxItem* i = Box(n);
  if (!i) return;
  i->SetIcon(icons_ ? icons_(*def_->Box(n)) : QIcon());
  i->Refresh();
  // The lines that end at this box are refreshed too, as their course depends on where the box
  // lies. Box n must still be in the definition when the change is reported.
  const CBoxItemProp* b = def_->Box(n);
  for (int l : b->in_lines)
    if (LineItem* li = Line(l)) li->Refresh();
  for (int l : b->out_lines)
    if (LineItem* li = Line(l)) li->Refresh();
}

void DiagramScene::AddLine(int n) {
  if (lines_.count(n) || !def_->Line(n)) return;
  auto* item = new LineItem(*def_, n);
  addItem(item);
  lines_[n] = item;
  // A new graphics item starts at height 0, level with the boxes, so the heights are set again
  // after each addition.
  RaiseSelectedLine();
}

void DiagramScene::RaiseSelectedLine() {
  // Lines lie over the boxes; the selected line over every other line.
  const int selected = def_ ? def_->SelectedLine() : -1;
  for (auto& [n, i] : lines_) i->setZValue(n == selected ? 3 : 2);
}

void DiagramScene::RemoveLine(int n) {
  if (LineItem* i = Line(n)) {
    delete i;
    lines_.erase(n);
  }
}

void DiagramScene::drawBackground(QPainter* p, const QRectF& rect) {
  // On paper only the dots: the page's header lies under the diagram.
  if (!printing_) {
    // Grey fills the exposed area and white then covers the canvas, which leaves grey only past
    // the diagram's edge.
    p->fillRect(rect, QColor(230, 230, 230));
    p->fillRect(QRectF(0, 0, kCanvasWidth, kCanvasHeight), Qt::white);
  }
  if (!def_) return;
  // A light grey dot, 3 by 3, in the middle of every cell no box covers.
  for (int c = 0; c < kColumns; ++c)
    for (int r = 0; r < kRows; ++r) {
      const int x = kCell * c + kCell / 2, y = kCell * r + kCell / 2;
      // Only the cell's middle point is tested, and the dot reaches two pixels right and down from
      // it.
      if (!def_->FindBoxAt({x, y})) p->fillRect(QRect(x, y, 3, 3), QColor(0xC0, 0xC0, 0xC0));
    }
}

}  // namespace evconsole

namespace evconsole {

void DiagramScene::drawForeground(QPainter* p, const QRectF& rect) {
  if (!def_) return;
  // The box names over the lines, on paper too.
  for (auto& [n, i] : boxes_)
    if (i->sceneBoundingRect().intersects(rect)) i->PaintName(p, !printing_);
  // Everything below is feedback for the screen and must stay behind this return, or it would be
  // printed.
  if (printing_) return;
  // The cell cursor: dotted round the marked empty cell, or inverting the
  // pixels round the focus box of a box selection.
  const auto cursor = [p](Point at, bool inverting) {
    p->save();
    QPen dotted(inverting ? Qt::white : Qt::black, 1, Qt::DotLine);
    dotted.setCosmetic(true);
    p->setPen(dotted);
    p->setBrush(Qt::NoBrush);
    // White combined by exclusive or inverts the pixels below, so the cursor shows on light and
    // dark pictures alike.
    if (inverting) p->setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    // An outline covers one pixel more than its rectangle's size, so the 1 taken off keeps it
    // within kBoxSize pixels.
    p->drawRect(QRect(at.x, at.y, kBoxSize - 1, kBoxSize - 1));
    p->restore();
  };
  if (def_->SelMode() == kSelPoint) cursor(def_->SelPoint(), false);
  if (const CBoxItemProp* focus = def_->Box(def_->CurrentBox())) cursor(focus->Position(), true);
  if (band_) {
    p->setPen(QPen(Qt::black, 1, Qt::DotLine));
    p->setBrush(Qt::NoBrush);
    p->drawRect(band_->adjusted(-5, -5, 5, 5));
  }
  if (outline_ || preview_) {
    QPen dotted(Qt::black, 1, Qt::DotLine);
    dotted.setCosmetic(true);
    p->setPen(dotted);
    p->setBrush(Qt::NoBrush);
    if (outline_) p->drawRect(outline_->adjusted(0, 0, -1, -1));
    if (preview_) p->drawLine(*preview_);
  }
  // The returns from here on end the painting, so a mark that does not depend on a keyboard move
  // belongs above them.
  if (!move_offset) return;
  const std::optional<Point> off = move_offset();
  if (!off) return;
  // The selection's outline where the keyboard has taken it, 5 pixels
  // wider on every side.
  Point top_left, bottom_right;
  if (!def_->SelectionRect(&top_left, &bottom_right)) return;
  QPen dotted(Qt::black, 1, Qt::DotLine);
  dotted.setCosmetic(true);
  p->setPen(dotted);
  p->setBrush(Qt::NoBrush);
  // For corners (100,100) and (148,148) and an offset of (50,0) the rectangle starts at (145,95)
  // and is 58 wide and high; the last adjustment makes the drawn outline cover just those 58
  // pixels.
  p->drawRect(QRect(top_left.x + off->x - 5, top_left.y + off->y - 5, bottom_right.x - top_left.x + 10,
                    bottom_right.y - top_left.y + 10)
                  .adjusted(0, 0, -1, -1));
}

}  // namespace evconsole
