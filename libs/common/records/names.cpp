/*
 * Builds and parses the names by which programs of the job system find each other's pipes,
 * mailslots and kept output files. The kept-file functions share one form: a job number becomes
 * eight hex digits plus an extension, a folder can be put in front, and the parser turns the bare
 * name back into the number.
 */
#include "libs/common/records/names.h"

namespace common {
namespace {

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

}  // namespace

std::string ObjectPath(std::string_view host, std::string_view computer, std::string_view kind, std::string_view name) {
  // With computer "NODE1", host "node1" gives a dot as the host part, while "SERVER" is copied as
  // given.
  const bool local = host.empty() || host == "." || SameName(host, computer);
  std::string path = "\\\\";
  path += local ? std::string_view(".") : host;
  path += '\\';
  path += kind;
  path += '\\';
  path += name;
  return path;
}

std::string KeptOutputFileName(unsigned long job_no) {
  static const char kDigits[] = "0123456789abcdef";
  std::string name(8, '0');
  // Fills from the right, one hex digit per step: 42 puts 'a' at index 7 and '2' at index 6, and
  // the rest stay '0'. Only the low 32 bits reach the name.
  for (int i = 7; i >= 0; --i, job_no >>= 4) name[static_cast<std::size_t>(i)] = kDigits[job_no & 0xF];
  return name + ".tmp";
}

std::string KeptOutputRecordPath(std::string_view folder, unsigned long job_no) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
  return std::string(folder) + "\\" + KeptOutputFileName(job_no);
}

bool JobOfKeptOutputFile(std::string_view name, unsigned long* job_no) {
  if (name.size() != 8 && name.size() != 12) return false;
  if (name.size() == 12 && !SameName(name.substr(8), ".tmp")) return false;
  unsigned long v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // For "0000002a" v is 2 after the seventh digit, then 2 * 16 + 10 = 42. The caller's number is
    // written only once all eight digits have parsed.
    v = (v << 4) | static_cast<unsigned long>(d);
  }
  *job_no = v;
  return true;
}

}  // namespace common
