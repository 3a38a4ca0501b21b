/*
 * Turns a file name into a list of icons. FileIcons converts the name from code page 932 and
 * chooses by extension: a library name goes to ResourceIcons, which reads the Qt resources filed
 * under the library's stem, and other names go to an image reader. A name that yields nothing
 * gives an empty list.
 */
#include "boxes/framework/icon_source.h"

#include <dlfcn.h>

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>

#include "boxes/framework/plugin_loader.h"
#include "platform/gui/gui.h"
#include "platform/path/path.h"

namespace tvbox {
namespace {

std::vector<QIcon> ResourceIcons(const QString& name) {
  std::vector<QIcon> out;
  QDir dir(":/tvbox-icons/" + name);
  if (!dir.exists()) return out;
  QStringList files = dir.entryList(QDir::Files);
  // Sorted by number, because name order would put 10.png before 2.png.
  std::sort(files.begin(), files.end(),
            [](const QString& a, const QString& b) { return QFileInfo(a).baseName().toInt() < QFileInfo(b).baseName().toInt(); });
  for (const QString& f : files) out.emplace_back(QPixmap(dir.filePath(f)));
  return out;
}

}  // namespace

std::vector<QIcon> FileIcons(const std::string& file) {
  std::vector<QIcon> out;
  if (file.empty()) return out;
  QString path = platform::gui::FromCp932(file);
  path.replace('\\', '/');
  const QString lower = path.toLower();
  if (lower.endsWith(".dll") || lower.endsWith(".so")) {
    // A box library: its own icons, found in its resources once loaded.
    std::string so = platform::gui::ToCp932(path);
    if (!path.startsWith('/')) so = LibraryPath(platform::ProgramFolder(), so);
    QString stem = QFileInfo(platform::gui::FromCp932(so)).fileName();
    stem = stem.left(stem.lastIndexOf('.'));
    // For example, /x/libabc.so gives the stem abc.
    if (stem.startsWith("lib")) stem = stem.mid(3);
    out = ResourceIcons(stem);
    // A library's resources are registered as it loads, so a failed first lookup is repeated after
    // dlopen.
    if (out.empty() && ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) out = ResourceIcons(stem);
    return out;
  }
  if (!path.startsWith('/')) path = platform::gui::FromCp932(platform::ProgramFolder()) + "/" + path;
  QImageReader reader(path);
  if (!reader.canRead()) return out;
  do {
    QImage img = reader.read();
    if (img.isNull()) break;
    out.emplace_back(QPixmap::fromImage(img));
  } while (reader.jumpToNextImage());
  return out;
}

}  // namespace tvbox
