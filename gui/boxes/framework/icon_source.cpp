/*
 * Turns a CP932 file name into the icons it stands for. The name is decoded and given forward
 * slashes, and its suffix then picks one of two paths: a library name is looked up among the Qt
 * resources present in the process, and any other name is read from disk and decoded as an image.
 * The disk path first copies a size-limited file into memory, so the decoder never touches the
 * file itself. Failures yield an empty vector, not an error.
 */
#include "gui/boxes/framework/icon_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>

#include "platform/gui/gui.h"
#include "platform/path/path.h"

namespace tvbox {
namespace {

constexpr qint64 kMaxImageFile = 4 << 20;

std::vector<QIcon> ResourceIcons(const QString& name) {
  std::vector<QIcon> out;
  QDir dir(":/tvbox-icons/" + name);
  if (!dir.exists()) return out;
  QStringList files = dir.entryList(QDir::Files);
  // Sorted by number, as text order would put 10.png before 2.png and shift the icons' positions.
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    return QFileInfo(a).baseName().toInt() < QFileInfo(b).baseName().toInt();
  });
  for (const QString& f : files) out.emplace_back(QPixmap(dir.filePath(f)));
  return out;
}

QString LocalName(const std::string& file) {
  QString path = platform::gui::FromCp932(file);
  path.replace('\\', '/');
  return path;
}

// The content of a regular file of at most kMaxImageFile bytes, as the
// descriptor opened reads it (a pipe or a device never blocks the reader,
// a file swapped in after a check is not what is read).
bool ReadSmallFile(const QString& path, QByteArray* out) {
  const QByteArray name = path.toLocal8Bit();
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxImageFile;
  if (ok) {
    out->resize(qsizetype(st.st_size));
    qsizetype done = 0;
    while (done < out->size()) {
      // A read may deliver less than asked, hence the loop. If the file shrinks after fstat, the
      // loop ends early and the buffer is cut to what arrived.
      const ssize_t n = ::read(fd, out->data() + done, std::size_t(out->size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += qsizetype(n);
    }
    out->resize(done);
    ok = done > 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool IsLibraryName(const std::string& file) {
  const QString lower = LocalName(file).toLower();
  return lower.endsWith(".dll") || lower.endsWith(".so");
}

std::vector<QIcon> LibraryIcons(const std::string& file) {
  if (!IsLibraryName(file)) return {};
  QString stem = QFileInfo(LocalName(file)).fileName();
  // For "box\libfoo.so" the steps give "libfoo.so", "libfoo", "foo". The dot is there because
  // IsLibraryName has already matched the suffix.
  stem = stem.left(stem.lastIndexOf('.'));
  if (stem.startsWith("lib")) stem = stem.mid(3);
  return ResourceIcons(stem);
}

std::vector<QIcon> ImageFileIcons(const std::string& file) {
  std::vector<QIcon> out;
  if (file.empty() || IsLibraryName(file)) return out;
  QString path = LocalName(file);
  if (!path.startsWith('/')) path = platform::gui::FromCp932(platform::ProgramFolder()) + "/" + path;
  QByteArray data;
  if (!ReadSmallFile(path, &data)) return out;
  // The format is told by the content alone, never by the name.
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) return out;
  do {
    // An image that fails to decode ends the loop, but those decoded before it are kept.
    QImage img = reader.read();
    if (img.isNull()) break;
    out.emplace_back(QPixmap::fromImage(img));
  } while (reader.jumpToNextImage());
  return out;
}

std::vector<QIcon> FileIcons(const std::string& file) {
  return IsLibraryName(file) ? LibraryIcons(file) : ImageFileIcons(file);
}

}  // namespace tvbox
