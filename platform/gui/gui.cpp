/*
 * Gives widget programs their common helpers: reading switches, converting between CP932 bytes and
 * QString, saving and restoring list columns, writing PDF and PNG files, and centring windows.
 * Conversion comes in two strengths: FromCp932 and ToCp932 replace what they cannot convert, while
 * ToCp932Exact fails instead. UnfaithfulField and ChosenPath build on the exact one, and refusals
 * reach the user through an Effects object. The functions here keep no state of their own between
 * calls.
 */
#include "platform/gui/gui.h"

#include "platform/gui/command_line.h"
#include "platform/gui/effects.h"
#include "platform/gui/print_path.h"

#include <cstdio>

#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QPageLayout>
#include <QPixmap>
#include <QPrinter>
#include <QScreen>
#include <QTextDocument>
#include <QTreeView>

#include "platform/text/text.h"

namespace platform::gui {

namespace {

std::string Upper(std::string s) {
  platform::UpperAsciiInPlace(s);
  return s;
}
}  // namespace

Switches ParseSwitches(int argc, const char* const* argv) {
  Switches out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (a.size() > 1 && (a[0] == '-' || a[0] == '/')) {
      std::string key = a.substr(1);
      std::string value;
      // Only the first colon splits, so "/OUT:a:b" gives OUT the value "a:b".
      const auto colon = key.find(':');
      bool has_value = false;
      if (colon != std::string::npos) {
        value = key.substr(colon + 1);
        key = key.substr(0, colon);
        has_value = true;
      }
      key = Upper(key);
      // "-SERVERXX": the switch glued to its name takes no further word.
      if (!has_value && key.size() > 6 && key.compare(0, 6, "SERVER") == 0) {
        out.server = Upper(key.substr(6));
        continue;
      }
      // The next word becomes the value unless it starts like a switch: in "-A -B x", A gets an
      // empty value and B gets x. After a colon, even with nothing behind it, the next word is
      // left alone.
      if (!has_value && i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-' && argv[i + 1][0] != '/') {
        value = argv[++i];
        has_value = true;
      }
      if (key == "SERVER" || key == "S") out.server = Upper(value);
      else out.named[key] = value;
      continue;
    }
    out.args.push_back(a);
  }
  // "-SERVER" glued to its name, or anywhere on the line, names the server
  // as the programs' own rule reads it.
  if (std::string named = ServerOfCommandLine(argc, argv); !named.empty()) out.server = named;
  return out;
}

QString FromCp932(std::string_view cp932) {
  const auto nul = cp932.find('\0');
  if (nul != std::string_view::npos) cp932 = cp932.substr(0, nul);
  std::u16string u;
  if (platform::Cp932ToUtf16(cp932, &u)) return QString::fromUtf16(u.data(), static_cast<qsizetype>(u.size()));
  // Byte by byte: what converts stays, the rest shows as U+FFFD.
  QString out;
  for (std::size_t i = 0; i < cp932.size();) {
    // The minimum of 1 keeps the loop moving. A lead byte at the very end gives a one-byte piece,
    // which fails to convert.
    const std::size_t n = std::max<std::size_t>(1, platform::CharLength(cp932, i));
    std::u16string part;
    if (platform::Cp932ToUtf16(cp932.substr(i, n), &part))
      out += QString::fromUtf16(part.data(), static_cast<qsizetype>(part.size()));
    else out += QChar(0xFFFD);
    i += n;
  }
  return out;
}

std::string ToCp932(const QString& text) {
  std::string out;
  const std::u16string u = text.toStdU16String();
  if (!platform::Utf16ToCp932Nearest(u, &out)) {
    // Drops whatever the failed call left, then converts each UTF-16 unit alone, so that one bad
    // character does not spoil the rest.
    out.clear();
    for (char16_t c : u) {
      std::string one;
      out += platform::Utf16ToCp932Nearest(std::u16string(1, c), &one) ? one : std::string("?");
    }
  }
  return out;
}

bool ToCp932Exact(const QString& text, std::string* out) { return platform::Utf16ToCp932(text.toStdU16String(), out); }

QString UnfaithfulField(std::initializer_list<TypedField> fields) {
  std::string cp932;
  // Only success matters here; the converted bytes are discarded.
  for (const TypedField& f : fields)
    if (!ToCp932Exact(f.text, &cp932))
      return f.name + QStringLiteral("に使用できない文字が含まれています。\n") + f.text;
  return QString();
}

bool RefuseUnfaithfulField(Effects& effects, QWidget* owner, const QString& caption,
                           std::initializer_list<TypedField> fields) {
  const QString refusal = UnfaithfulField(fields);
  if (refusal.isEmpty()) return false;
  effects.ShowMessage(owner, PlainMessage(caption, refusal, MessageKind::Warning, Buttons::Ok));
  return true;
}

std::optional<std::string> ChosenPath(QWidget* owner, const QString& path) {
  return ChosenPath(Effects::Process(), owner, path);
}

std::optional<std::string> ChosenPath(Effects& effects, QWidget* owner, const QString& path) {
  std::string cp932;
  if (ToCp932Exact(path, &cp932)) return cp932;
  effects.ShowMessage(owner, PlainMessage(QStringLiteral("TAVO メッセージ"),
                                          QStringLiteral("ファイル名に使用できない文字が含まれています。\n") + path,
                                          MessageKind::Warning, Buttons::Ok));
  return std::nullopt;
}

bool ShowNumberedMessage(QWidget* owner, const StringTable& table, int number, MessageKind kind, const QString& extra) {
  // Number 0 shows nothing and gives the same false as a declined message, so a caller cannot tell
  // the two apart.
  if (number == 0) return false;
  return Effects::Process().Confirm(owner, table.Message(number, kind, extra));
}

QTreeView* MakeListView(QWidget* parent) {
  auto* v = new QTreeView(parent);
  v->setRootIsDecorated(false);
  // Spares the view from measuring every row, which is right only while all rows have the same
  // height.
  v->setUniformRowHeights(true);
  v->setAllColumnsShowFocus(true);
  v->setSelectionBehavior(QAbstractItemView::SelectRows);
  v->setSelectionMode(QAbstractItemView::ExtendedSelection);
  v->header()->setSectionsMovable(true);
  v->header()->setSectionResizeMode(QHeaderView::Interactive);
  v->header()->setStretchLastSection(false);
  return v;
}

QString SaveColumnLayout(const QTreeView* view) {
  QStringList parts;
  const QHeaderView* h = view->header();
  // Walks the columns as shown but writes their logical numbers: with column 2 moved to the front
  // and widths 100, 123 and 80 for columns 0 to 2, the text is "2:80,0:100,1:123".
  for (int visual = 0; visual < h->count(); ++visual) {
    const int logical = h->logicalIndex(visual);
    parts << QString("%1:%2").arg(logical).arg(h->sectionSize(logical));
  }
  return parts.join(',');
}

// The view needs its model first: with no columns, every entry is out of range and skipped. Target
// positions count only accepted entries, so a bad one leaves no gap in the order.
void RestoreColumnLayout(QTreeView* view, const QString& layout) {
  QHeaderView* h = view->header();
  int visual = 0;
  for (const QString& part : layout.split(',', Qt::SkipEmptyParts)) {
    const QStringList kv = part.split(':');
    bool ok1 = false, ok2 = false;
    const int logical = kv.value(0).toInt(&ok1);
    const int width = kv.value(1).toInt(&ok2);
    if (!ok1 || !ok2 || logical < 0 || logical >= h->count() || width < 0 || width > 4000) continue;
    h->moveSection(h->visualIndex(logical), visual++);
    h->resizeSection(logical, width);
  }
}

bool PrintToPdf(QTextDocument& doc, const QString& path, const QString& title) {
  PaperSetup paper;
  paper.doc_name = title;
  paper.landscape = true;
  {
    // The inner block destroys the target before the file is opened below to check its size.
    PrintTarget pdf = PrintPath::OpenPdf(path, paper);
    doc.print(pdf.printer());
  }
  FILE* f = std::fopen(path.toLocal8Bit().constData(), "rbe");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  // ftell gives -1 on failure, so an unreadable size counts as not written, like an empty file.
  return size > 0;
}

bool GrabToPng(QWidget* widget, const QString& path) {
  const QPixmap pm = widget->grab();
  return !pm.isNull() && pm.save(path, "PNG");
}

void CenterOnScreen(QWidget* w) {
  const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect r = s->availableGeometry();
  // A window not shown yet takes the size its layout gives it now, as its
  // first showing would, so that it is its own size that is centred.
  if (w->layout() != nullptr) w->layout()->activate();
  // WA_Resized marks a size set explicitly with resize, which is kept.
  if (!w->isVisible() && !w->testAttribute(Qt::WA_Resized)) w->adjustSize();
  // Rounds to the nearest multiple of 8: a screen 1920 wide and a window of 421 give 749, and with
  // 4 added the division and product give 752.
  const int x = (((r.width() - w->width()) / 2 + 4) / 8) * 8;
  const int y = (r.height() - w->height()) / 2;
  // A window larger than the screen would get a negative offset; it starts at the edge of the
  // available area instead.
  w->move(r.x() + std::max(0, x), r.y() + std::max(0, y));
}

}  // namespace platform::gui
