#include "gui/tvdesigner/ui/view/diagram_painter.h"

#include <algorithm>
#include <map>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QStyle>

#include "gui/tvdesigner/core/box_icons.h"
#include "platform/gui/gui.h"
#include "platform/text/text.h"

namespace designer {

using jobnet::BoxRecord;

DrawOptions DrawOptionsFrom(const DesignerSettings& s) {
  DrawOptions o;
  o.dots = s.dotMap;
  o.linkLabels = s.lineInfoOut;
  o.businessName = s.business;
  o.icons = s.icon;
  o.iconMode = s.iconDspMode;
  o.circleConnectors = s.joinBoxType;
  o.backupMenu = s.backupMenu;
  o.trueLinePos = s.trueLinePos;
  o.falseLinePos = s.falseLinePos;
  auto rgb = [](const Rgb& c) { return QColor(c.red, c.green, c.blue); };
  o.normalLine = rgb(s.normalLine);
  o.trueLine = rgb(s.trueLine);
  o.falseLine = rgb(s.falseLine);
  o.normalLabel = platform::gui::FromCp932(s.normalLabel);
  o.trueLabel = platform::gui::FromCp932(s.trueLabel);
  o.falseLabel = platform::gui::FromCp932(s.falseLabel);
  return o;
}

QFont CaptionFont(const DesignerSettings& s, const QFont& windowFont) {
  QFont f = windowFont;
  if (!s.faceName.empty()) f.setFamilies({platform::gui::FromCp932(s.faceName), windowFont.family()});
  // In points at the layout's 96 pixels an inch, so that the zoom and the
  // printed page scale it as they scale the window's font.
  if (s.fontHeight > 0) f.setPointSizeF(s.fontHeight * 72.0 / 96.0);
  f.setWeight(static_cast<QFont::Weight>(s.fontWeight > 0 ? std::min(s.fontWeight, 1000) : 400));
  f.setItalic(s.italic);
  f.setUnderline(s.underline);
  return f;
}

QString BoxCaption(const BoxRecord& r, bool businessName) {
  if (r.kind & (jobnet::kKindFrom | jobnet::kKindTo)) return platform::gui::FromCp932(r.exec);
  if (businessName) return platform::gui::FromCp932(r.name);
  // The file's name without its folder and its extension (a branch that
  // tests no file has none). The separators are looked for character by
  // character: a double-byte character may end in the byte of "\\".
  std::string_view e = r.exec;
  const std::size_t slash = platform::FindLastOf(e, "/\\");
  if (slash != std::string_view::npos) e.remove_prefix(slash + 1);
  const std::size_t dot = platform::FindLastChar(e, '.');
  if (dot != std::string_view::npos && dot > 0) e = e.substr(0, dot);
  return platform::gui::FromCp932(std::string(e));
}

QImage IconPicture(const std::vector<std::uint8_t>& bits) {
  if (bits.size() < 40) return {};
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bits[at] | (bits[at + 1] << 8) | (bits[at + 2] << 16) |
                                      (static_cast<std::uint32_t>(bits[at + 3]) << 24));
  };
  const std::uint32_t width = u32(4);
  const std::uint32_t height = u32(8) / 2;
  const std::uint16_t planes = static_cast<std::uint16_t>(bits[12] | (bits[13] << 8));
  const std::uint16_t bitCount = static_cast<std::uint16_t>(bits[14] | (bits[15] << 8));
  // Images of one plane, palette or true colour.
  if (planes != 1 || (bitCount != 1 && bitCount != 2 && bitCount != 4 && bitCount != 8 && bitCount != 16 &&
                      bitCount != 24 && bitCount != 32))
    return {};
  // An icon file of the one image: the directory, one entry, the image.
  QByteArray ico;
  auto put16 = [&](int v) {
    ico.append(static_cast<char>(v & 0xFF));
    ico.append(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<int>(v & 0xFFFF));
    put16(static_cast<int>(v >> 16));
  };
  put16(0);
  put16(1);
  put16(1);
  ico.append(static_cast<char>(width >= 256 ? 0 : width));
  ico.append(static_cast<char>(height >= 256 ? 0 : height));
  ico.append('\0');
  ico.append('\0');
  put16(1);
  put16(bitCount);
  put32(static_cast<std::uint32_t>(bits.size()));
  put32(22);
  ico.append(reinterpret_cast<const char*>(bits.data()), static_cast<qsizetype>(bits.size()));
  return QImage::fromData(ico, "ICO");
}

// The pictures of the built-in icons, from the desktop's standard icons.
QImage BuiltInIconPicture(int id) {
  static std::map<int, QImage> pictures;
  if (id == kIconNone || !qApp) return {};
  auto it = pictures.find(id);
  if (it != pictures.end()) return it->second;
  QStyle::StandardPixmap which = QStyle::SP_FileIcon;
  switch (id) {
    case kIconEventSend: which = QStyle::SP_ArrowForward; break;
    case kIconEventReceive: which = QStyle::SP_ArrowBack; break;
    case kIconFind: which = QStyle::SP_FileDialogContentsView; break;
    case kIconMail: which = QStyle::SP_MessageBoxInformation; break;
    case kIconAlert: which = QStyle::SP_MessageBoxWarning; break;
    case kIconServiceStart: which = QStyle::SP_MediaPlay; break;
    case kIconServiceStop: which = QStyle::SP_MediaStop; break;
    case kIconServicePause: which = QStyle::SP_MediaPause; break;
    case kIconServiceContinue: which = QStyle::SP_MediaSeekForward; break;
    case kIconServiceReboot: which = QStyle::SP_BrowserReload; break;
    case kIconServiceStatus: which = QStyle::SP_MessageBoxQuestion; break;
    case kIconServiceAuto: which = QStyle::SP_DialogApplyButton; break;
    case kIconServiceManual: which = QStyle::SP_DialogHelpButton; break;
    case kIconServiceDisable: which = QStyle::SP_DialogCancelButton; break;
    case kIconBackupBatch: which = QStyle::SP_DriveHDIcon; break;
    case kIconBackup: which = QStyle::SP_DriveFDIcon; break;
    default: break;
  }
  QImage picture = QApplication::style()->standardIcon(which).pixmap(32, 32).toImage();
  pictures.emplace(id, picture);
  return picture;
}

namespace {

constexpr std::uint32_t kKinds = jobnet::kKindMask;

// Boxes of every kind are filled with the window's colour, a selected one
// with the highlight colour.
QColor FillOf(bool selected) {
  const QPalette palette = qApp ? QApplication::palette() : QPalette();
  return palette.color(selected ? QPalette::Highlight : QPalette::Base);
}

QColor CaptionColour(bool selected) {
  const QPalette palette = qApp ? QApplication::palette() : QPalette();
  return palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
}

// A branch: a diamond reaching into the gaps around its cell, or, with a
// negative overhang, an octagon inside the cell whose corners are cut by a
// third of the box's shorter side.
QPolygon Diamond(const QRect& r, const DiagramLayout& l) {
  if (l.divZoom < 0) {
    const int t = std::min(r.width(), r.height()) / 3;
    return QPolygon({QPoint(r.left() + t, r.top()), QPoint(r.right() - t, r.top()), QPoint(r.right(), r.top() + t),
                     QPoint(r.right(), r.bottom() - t), QPoint(r.right() - t, r.bottom()),
                     QPoint(r.left() + t, r.bottom()), QPoint(r.left(), r.bottom() - t),
                     QPoint(r.left(), r.top() + t)});
  }
  int ox = l.divZoom * l.gapX * l.zoom / 10000;
  int oy = l.divZoom * l.gapY * l.zoom / 10000;
  QRect o = r.adjusted(-ox, -oy, ox, oy);
  QPoint c = o.center();
  return QPolygon(
      {QPoint(o.left(), c.y()), QPoint(c.x(), o.top()), QPoint(o.right(), c.y()), QPoint(c.x(), o.bottom())});
}

// A connector: a pentagon as wide as the box is high, centred in the cell;
// a FROM points left (links arrive at its tip), a TO right (links leave
// from its tip).
QRect ConnectorRect(const QRect& r) { return QRect(r.center().x() - r.height() / 2, r.top(), r.height(), r.height()); }

QPolygon Pentagon(const QRect& cell, bool from) {
  const QRect r = ConnectorRect(cell);
  const int notch = r.height() / 3;
  if (from) {
    return QPolygon({QPoint(r.right(), r.bottom()), r.topRight(), QPoint(r.left() + notch, r.top()),
                     QPoint(r.left(), r.center().y()), QPoint(r.left() + notch, r.bottom())});
  }
  return QPolygon({r.topLeft(), r.bottomLeft(), QPoint(r.right() - notch, r.bottom()),
                   QPoint(r.right(), r.center().y()), QPoint(r.right() - notch, r.top())});
}

// Where a link leaves its predecessor: 0 right end, 1 top, 2 bottom, 3 top
// and 4 bottom with a vertical stub that runs to the level where the line
// meets its successor (endY), so that the line then runs straight across.
QPoint LinkStart(const QRect& r, int pos, int endY, QPoint* stub) {
  *stub = QPoint();
  switch (pos) {
    case 1: return QPoint(r.center().x(), r.top());
    case 2: return QPoint(r.center().x(), r.bottom());
    case 3: *stub = QPoint(r.center().x(), endY); return QPoint(r.center().x(), r.top());
    case 4: *stub = QPoint(r.center().x(), endY); return QPoint(r.center().x(), r.bottom());
    default: return QPoint(r.right(), r.center().y());
  }
}

void DrawCurrentMark(QPainter& p, const jobnet::Box& b, const QPainterPath& shape, const DrawOptions& o);

void DrawBox(QPainter& p, const jobnet::Box& b, bool marked, const DiagramLayout& l, const DrawOptions& o) {
  const BoxRecord& r = b.record;
  QRect rect = l.CellRect({b.layout.row, b.layout.column});
  const bool selected =
      (o.readOnlyMap ? marked : (b.layout.state & (jobnet::kStateCurrent | jobnet::kStateMarked)) != 0);
  p.setPen(QPen(Qt::black, l.boxPen));
  p.setBrush(FillOf(selected));
  std::uint32_t kind = r.kind & kKinds;
  // The caption's room: the box inside its outline, 3 pixels narrower on
  // the left for a box that asks for a recovery job or when icons are on.
  const int inset = 2 * ((l.boxPen + 1) / 2);
  QRect text = rect.adjusted(inset, inset, -inset, -inset);
  const std::uint32_t recoveryBits = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;
  if ((r.kind & recoveryBits) == recoveryBits || o.icons) text.setLeft(text.left() + 3);
  // The box's outline; the current box's mark follows it once more.
  QPainterPath shape;
  if (kind == jobnet::kKindBranch) {
    shape.addPolygon(Diamond(rect, l));
    shape.closeSubpath();
    p.drawPath(shape);
  } else if (kind == jobnet::kKindFrom || kind == jobnet::kKindTo) {
    if (o.circleConnectors) {
      int d = std::min(rect.width(), rect.height());
      shape.addEllipse(QRect(rect.center().x() - d / 2, rect.center().y() - d / 2, d, d));
    } else {
      shape.addPolygon(Pentagon(rect, kind == jobnet::kKindFrom));
      shape.closeSubpath();
    }
    p.drawPath(shape);
  } else {
    shape.addRect(rect);
    p.drawRect(rect);
    // A defined recovery job that an abnormal end runs: a red strip along
    // the inner left edge with a thin black line at its right.
    if (r.endcond == 1 && (r.kind & jobnet::kKindRecoveryRun) && (r.kind & jobnet::kKindRecoveryDefined)) {
      const int m = (l.boxPen + 1) / 2;
      p.fillRect(QRect(rect.left() + m, rect.top() + m, 3, rect.height() - 2 * m), QColor(255, 0, 0));
      p.setPen(QPen(Qt::black, 1));
      p.drawLine(rect.left() + m + 3, rect.top() + m, rect.left() + m + 3, rect.bottom() - m);
    }
  }
  // Icons (when on) for every box but branches and connectors: its own
  // image, else its built-in one; with icons only, those boxes show no text.
  const bool connector = kind == jobnet::kKindFrom || kind == jobnet::kKindTo;
  const bool iconBox = o.icons && !connector && kind != jobnet::kKindBranch;
  if (r.name.empty() && !connector) return DrawCurrentMark(p, b, shape, o);
  if (iconBox) {
    QImage icon = HasStoredIcon(b.icon) ? IconPicture(b.icon.bits) : BuiltInIconPicture(BuiltInIcon(r, o.backupMenu));
    if (!icon.isNull()) {
      QRect inner = rect.adjusted(2, 2, -2, -2);
      if (o.iconMode == 1) {
        int size = std::max(1, std::min(inner.width(), inner.height() - p.fontMetrics().height()));
        QRect at(inner.center().x() - size / 2, inner.top(), size, size);
        p.drawImage(at, icon);
        text.setTop(at.bottom());
      } else {
        p.drawImage(inner, icon);
      }
    }
  }
  if (!o.icons || o.iconMode == 1 || connector || kind == jobnet::kKindBranch) {
    if (o.icons && o.iconMode == 0 && kind == jobnet::kKindBranch) return DrawCurrentMark(p, b, shape, o);
    p.setPen(CaptionColour(selected));
    // Centred when it fits, else from the left edge and cut at the right;
    // under its icon at the bottom of the box.
    const QString caption = BoxCaption(r, o.businessName);
    const QRect area = text;
    const bool fits = p.fontMetrics().horizontalAdvance(caption) <= area.width();
    const Qt::Alignment vertical = iconBox && o.iconMode == 1 ? Qt::AlignBottom : Qt::AlignVCenter;
    p.save();
    p.setClipRect(area, Qt::IntersectClip);
    p.drawText(area, (fits ? Qt::AlignHCenter : Qt::AlignLeft) | vertical | Qt::TextSingleLine, caption);
    p.restore();
  }
  DrawCurrentMark(p, b, shape, o);
}

void DrawCurrentMark(QPainter& p, const jobnet::Box& b, const QPainterPath& shape, const DrawOptions& o) {
  // Printed as on the screen: the state's marks go to paper too.
  if (!o.readOnlyMap && (b.layout.state & jobnet::kStateCurrent)) {
    p.setPen(QPen(QColor(0, 255, 0), 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
  }
}

// A link's label, drawn after the boxes so that no box covers it.
struct LinkLabel {
  QRect rect;
  QString text;
  QColor color;
};

// The label font: the caption font at three quarters of its height (in
// whatever unit the font is given, so that a scaled printer painter draws
// it in proportion to the captions).
QFont LabelFont(const QFont& caption) {
  QFont small = caption;
  if (caption.pixelSize() > 0) small.setPixelSize(std::max(1, caption.pixelSize() * 3 / 4));
  else if (caption.pointSizeF() > 0) small.setPointSizeF(caption.pointSizeF() * 0.75);
  return small;
}

void DrawLinks(QPainter& p, const jobnet::JobNetModel& m, const DiagramLayout& l, const DrawOptions& o,
               std::vector<LinkLabel>* labels) {
  const QFontMetrics labelMetrics(LabelFont(p.font()), p.device());
  auto z = [&l](int v) { return v * l.zoom / 100; };
  const int dot = z(l.boxPen), gapX = z(l.gapX), gapY = z(l.gapY);
  for (int i = 0; i < m.boxCount(); ++i) {
    const jobnet::Box& a = m.at(i);
    QRect ra = l.CellRect({a.layout.row, a.layout.column});
    for (jobnet::LinkEntry e : a.record.ref) {
      int j = static_cast<int>(e & jobnet::kLinkIndexMask);
      if (j >= m.boxCount()) continue;
      const jobnet::Box& b = m.at(j);
      QRect rb = l.CellRect({b.layout.row, b.layout.column});
      QColor color = o.normalLine;
      QString label = o.normalLabel;
      int pos = 0;
      const bool falseLink = (e & jobnet::kLinkFalse) && !(e & jobnet::kLinkTrue);
      if (e & jobnet::kLinkTrue) {
        color = o.trueLine;
        label = o.trueLabel;
        pos = o.trueLinePos;
      } else if (e & jobnet::kLinkFalse) {
        color = o.falseLine;
        label = o.falseLabel;
        pos = o.falseLinePos;
      }
      QPoint stub;
      const std::uint32_t fromKind = a.record.Kind(), toKind = b.record.Kind();
      // A connector's line meets its pentagon's (or circle's) edge.
      // With a stub the line meets its successor a pen's width above (3) or
      // below (4) the middle of its side.
      const int endY = rb.center().y() + (pos == 3 ? -dot : pos == 4 ? dot : 0);
      QPoint from = LinkStart(fromKind == jobnet::kKindTo ? ConnectorRect(ra) : ra, pos, endY, &stub);
      QPoint to = toKind == jobnet::kKindFrom ? QPoint(ConnectorRect(rb).left(), endY) : QPoint(rb.left(), endY);

      p.setPen(QPen(color, l.linkPen));
      if (!stub.isNull()) {
        p.drawLine(from, stub);
        from = stub;
      }
      // One straight segment, drawn before the boxes so that it meets
      // their outlines.
      p.drawLine(from, to);
      if (!o.linkLabels || label.isEmpty() || !labels) continue;
      // Where the label stands by the start position of its kind: above or
      // below the box (3 and 4 further right), or in the gap after it.
      const int w = labelMetrics.horizontalAdvance(label), h = labelMetrics.height();
      const int fx = ra.left(), fy = ra.top(), W = ra.width(), H = ra.height();
      QPoint at;
      switch (pos) {
        case 1: at = QPoint(fx + W / 2, fy - dot - h); break;
        case 2: at = QPoint(fx + W / 2, fy + H + 3 * dot); break;
        case 3: at = QPoint(fx + 3 * W / 5, fy - dot - h); break;
        case 4: at = QPoint(fx + 3 * W / 5, fy + H + 3 * dot); break;
        default: at = QPoint(fx + W + gapX / 4, falseLink ? fy + gapY / 2 + 3 * dot : fy + gapY / 2 - dot - h); break;
      }
      // A label that would stand over the box the link goes to moves clear
      // of it, into the gap above (or, for a label below its line, below).
      QRect rect(at, QSize(w, h));
      if (rect.intersects(rb)) {
        const bool below = pos == 2 || pos == 4 || (pos == 0 && falseLink);
        rect.moveTop(below ? rb.bottom() + 1 + dot : rb.top() - dot - h);
      }
      labels->push_back({rect, label, color});
    }
  }
}

void DrawLabels(QPainter& p, const std::vector<LinkLabel>& labels) {
  if (labels.empty()) return;
  p.save();
  p.setFont(LabelFont(p.font()));
  p.setBackgroundMode(Qt::TransparentMode);
  for (const LinkLabel& label : labels) {
    p.setPen(label.color);
    p.drawText(label.rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, label.text);
  }
  p.restore();
}

}  // namespace

void PaintNet(QPainter& p, const jobnet::JobNetModel& m, const DiagramLayout& l, const DrawOptions& o) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  if (o.font != QFont()) p.setFont(o.font);
  if (o.dots) {
    // A cell's place in the grid, row by row, counted in size_t.
    const auto cell = [&l](int row, int column) {
      return static_cast<std::size_t>(row) * static_cast<std::size_t>(l.cols) + static_cast<std::size_t>(column);
    };
    std::vector<bool> taken(cell(l.rows, 0), false);
    for (int i = 0; i < m.boxCount(); ++i) {
      const jobnet::BoxLayout& b = m.at(i).layout;
      if (b.row >= 0 && b.row < l.rows && b.column >= 0 && b.column < l.cols) {
        taken[cell(b.row, b.column)] = true;
      }
    }
    p.setPen(QPen(QColor(198, 198, 198), std::max(1, l.dotPen * l.zoom / 100), Qt::SolidLine, Qt::RoundCap));
    QRect clip = p.clipBoundingRect().toAlignedRect();
    for (int r = 0; r < l.rows; ++r) {
      for (int c = 0; c < l.cols; ++c) {
        if (taken[cell(r, c)]) continue;
        QPoint at = l.CellRect({r, c}).center();
        if (!clip.isEmpty() && !clip.contains(at)) continue;
        p.drawPoint(at);
      }
    }
  }
  std::vector<LinkLabel> labels;
  DrawLinks(p, m, l, o, &labels);
  for (int i = 0; i < m.boxCount(); ++i) {
    const bool marked = static_cast<std::size_t>(i) < o.marks.size() && o.marks[static_cast<std::size_t>(i)];
    DrawBox(p, m.at(i), marked, l, o);
  }
  DrawLabels(p, labels);
  if (o.cursor && !o.printing && m.FindBoxAtCell(o.cursor->row, o.cursor->column) < 0) {
    p.setPen(QPen(Qt::black, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRect(l.CellRect(*o.cursor));
  }
  p.restore();
}

}  // namespace designer
