/*
 * Loads a table of numbered message texts from "id=text" lines and looks them up, falling back to
 * the platform's system message for an unknown id. Load empties the table first, so after a failed
 * load Format has only the fallback. ExpandVariables is independent of the table and fills in
 * environment values.
 */
#include "services/tvevserver/message_file.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/error/error.h"
#include "services/tvevserver/files.h"

namespace evsrv {

bool MessageFile::Load(const std::string& path) {
  texts_.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (4 << 20)) return false;
  std::string data;
  if (!ReadWholeFile(path, &data)) return false;
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t e = data.find('\n', pos);
    if (e == std::string::npos) e = data.size();
    std::string line = data.substr(pos, e - pos);
    pos = e + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    std::size_t eq = line.find('=');
    // Ten digits are enough for the largest 32-bit id, 4294967295, so an "=" beyond index 10
    // cannot follow a valid one.
    if (eq == 0 || eq == std::string::npos || eq > 10) continue;
    char* end = nullptr;
    unsigned long long id = std::strtoull(line.c_str(), &end, 10);
    // The number must end exactly at the "=": "12=x" is taken, "12 =x" and "1a=x" are skipped.
    if (end != line.c_str() + eq || id > 0xFFFFFFFFull) continue;
    std::string text;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'r' || line[i + 1] == 'n')) {
        text.push_back(line[++i] == 'r' ? '\r' : '\n');
        continue;
      }
      // A double-byte character is copied whole: its second byte may be '\'.
      unsigned char c = static_cast<unsigned char>(line[i]);
      text.push_back(line[i]);
      // With bytes 83 5C 6E, 83 and 5C are copied together, so 5C and "n" do not turn into a line
      // feed.
      if (((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) && i + 1 < line.size()) text.push_back(line[++i]);
    }
    texts_.emplace(std::uint32_t(id), text);
  }
  return true;
}

bool MessageFile::Format(std::uint32_t id, std::size_t max_bytes, std::string* text) const {
  auto it = texts_.find(id);
  std::string t = it != texts_.end() ? it->second : platform::SystemMessage(id);
  // One byte is kept for a terminating zero: a 5-byte text needs max_bytes of at least 6.
  if (t.empty() || t.size() + 1 > max_bytes) return false;
  *text = t;
  return true;
}

std::string ExpandVariables(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out.push_back(text[i++]);
      continue;
    }
    std::string name = text.substr(i + 1, close - i - 1);
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    // An unset name stays without its percent signs, "%%" vanishes, and a "%" with no partner is
    // copied as is. Inserted values are not expanded again.
    out += v != nullptr ? v : name;
    i = close + 1;
  }
  return out;
}

}  // namespace evsrv
