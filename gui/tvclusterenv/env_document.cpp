/*
 * Holds the cluster groups as editable copies, checks and completes their folder settings, writes
 * them back through the library and exchanges them as CSV. Load fills the rows; FormOf hands one
 * row out as a form, which goes through Open, Choose and Accept before TakeForm puts it back.
 * Edits stay in the rows until Apply sends them to the library. Row indexes are not checked, so
 * callers keep them below the size of rows().
 */
#include "env_document.h"

#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/service/service.h"
#include "platform/text/text.h"

namespace tvclenv {

namespace {

// Notice converts these texts from CP932, so the literals have to reach the program in that
// encoding.
constexpr char kNoGroups[] = "仮想ｺﾝﾋﾟｭｰﾀ名一覧の取得に失敗しました。";
constexpr char kRegistryFailed[] = "ﾚｼﾞｽﾄﾘへの書き込みに失敗しました。";
constexpr char kIniFailed[] = "TAVO.INIﾌｧｲﾙの変更に失敗しました。";
constexpr const char* kFolderNames[4] = {"ﾛｸﾞﾌｧｲﾙ格納ﾌｫﾙﾀﾞ", "標準出力ﾌｧｲﾙ格納ﾌｫﾙﾀﾞ", "ｼﾞｮﾌﾞｷｭｰﾌｧｲﾙ格納ﾌｫﾙﾀﾞ",
                                         "ｽｹｼﾞｭｰﾙﾌｧｲﾙ格納ﾌｫﾙﾀﾞ"};
constexpr const char* kDefaults[4] = {"TAVO/LOG/", "TAVO/OUT/", "TAVO/QUE/", "TAVO/SCHEDULE/"};

// A drive text of the other platform ("S:") follows its rules: folders in
// upper case with backslashes. Here a drive is a mount point.
bool LetterDrive(const std::string& drive) { return drive.size() >= 2 && drive[1] == ':'; }

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The size test keeps a lone slash; "/mnt/s//" becomes "/mnt/s".
std::string WithoutSlash(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// Index 0 to 3 means log, out, que, sch, the order also used by kFolderNames, kDefaults and
// enabled. The index is not checked.
std::string* Field(PropertyForm& f, int i) {
  std::string* fields[4] = {&f.log, &f.out, &f.que, &f.sch};
  return fields[i];
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Drive "S:" with index 0 gives "S:\TAVO\LOG\", while the mount point "/mnt/s/" gives
// "/mnt/s/TAVO/LOG/". Both end in a separator, as Accept leaves accepted folders.
std::string PropertyForm::Default(int which) const {
  if (LetterDrive(drive)) {
    std::string d = kDefaults[which];
    std::replace(d.begin(), d.end(), '/', '\\');
    return drive.substr(0, 2) + "\\" + d;
  }
  return WithoutSlash(drive) + "/" + kDefaults[which];
}

// Called once before editing starts. It fills only empty folders and, unlike Choose, leaves the
// text of disabled ones as the library gave it.
void PropertyForm::Open() {
  for (int i = 0; i < 4; ++i) enabled[i] = type == tvcl::kServerTypeTavo || (type == tvcl::kServerTypeJob && i == 0);
  if (type == tvcl::kServerTypeTavo) {
    for (int i = 0; i < 4; ++i)
      if (Field(*this, i)->empty()) *Field(*this, i) = Default(i);
  } else if (type == tvcl::kServerTypeJob && log.empty()) {
    log = Default(0);
  }
}

void PropertyForm::Choose(DWORD new_type) {
  type = new_type;
  for (int i = 0; i < 4; ++i) {
    std::string* f = Field(*this, i);
    bool on = type == tvcl::kServerTypeTavo || (type == tvcl::kServerTypeJob && i == 0);
    enabled[i] = on;
    if (on && f->empty()) *f = Default(i);
    // A folder the new type does not use is cleared only if it still holds the default. Going from
    // the TAVO type to the job type therefore empties an untouched out folder but keeps one the
    // user typed, which is there again on switching back.
    if (!on && *f == Default(i)) f->clear();
  }
}

std::string PropertyForm::Accept() {
  bool letter = LetterDrive(drive);
  if (letter)
    for (int i = 0; i < 4; ++i) *Field(*this, i) = Upper(*Field(*this, i));
  // The unused type needs no folders, so nothing is checked or completed.
  if (type == tvcl::kServerTypeOther) return "";
  // The job type uses the log folder alone, which is index 0, so one pass is enough.
  int checked = type == tvcl::kServerTypeTavo ? 4 : 1;
  for (int i = 0; i < checked; ++i) {
    std::string* f = Field(*this, i);
    bool ok;
    if (letter) {
      ok = !f->empty() && *f != drive && drive.find((*f)[0]) != std::string::npos;
    } else {
      std::string root = WithoutSlash(drive);
      // The slash after the root is part of the comparison: with root "/mnt/s", "/mnt/s/log"
      // passes, "/mnt/s2/log" fails, and "/mnt/s/" fails as the root itself.
      ok = !f->empty() && WithoutSlash(*f) != root && f->compare(0, root.size() + 1, root + "/") == 0;
    }
    if (!ok) return std::string(kFolderNames[i]) + "には切替ﾄﾞﾗｲﾌﾞのｻﾌﾞﾌｫﾙﾀﾞを指定してください。";
    char sep = letter ? '\\' : '/';
    // Only folders that passed are completed, for example "/mnt/s/log" to "/mnt/s/log/". When a
    // later folder fails, the earlier ones already carry their separator.
    if (f->back() != sep) *f += sep;
  }
  if (type == tvcl::kServerTypeJob) {
    // The folders the job type leaves unchecked may still hold the bare drive, which is dropped
    // here.
    for (int i = 1; i < 4; ++i)
      if (*Field(*this, i) == drive) Field(*this, i)->clear();
  }
  return "";
}

Message Notice(MessageKind kind, const std::string& cp932_text) {
  return platform::gui::PlainMessage(kCaption, platform::Utf8FromCp932(cp932_text), kind, platform::gui::Buttons::Ok);
}

bool EnvDocument::Load(Message* error) {
  // The rows go first, so after a failed fetch the document is empty rather than out of date.
  rows_.clear();
  DWORD count = 0;
  // The first call, without a buffer, asks only for the number of groups; the second fills an
  // array of that size.
  if (lib_.get_group(&count, nullptr) != 0 || count == 0) {
    *error = Notice(MessageKind::Error, kNoGroups);
    return false;
  }
  std::vector<CClusterGroup*> groups(count);
  if (lib_.get_group(&count, groups.data()) != 0) {
    *error = Notice(MessageKind::Error, kNoGroups);
    return false;
  }
  // The library's groups are reached through pointers, so the model lock is held until all of them
  // are copied into rows.
  auto lock = tvcl::ModelLock();
  // The second call can change count, so the loop is bounded by the array size as well.
  for (DWORD i = 0; i < count && i < groups.size(); ++i) rows_.push_back({*groups[i], false});
  return true;
}

// The out, que and sch folders show as blank for other server types, though the row keeps their
// values.
std::vector<std::string> EnvDocument::Columns(std::size_t row) const {
  const CClusterGroup& g = rows_[row].group;
  bool tavo = g.m_dwServerType == tvcl::kServerTypeTavo;
  return {g.m_strVcomName,
          g.m_strLogPath,
          tavo ? g.m_strOutPath : "",
          tavo ? g.m_strQuePath : "",
          tavo ? g.m_strSchPath : "",
          g.m_strDriveName,
          g.m_strGroupName};
}

PropertyForm EnvDocument::FormOf(std::size_t row) const {
  const CClusterGroup& g = rows_[row].group;
  PropertyForm f;
  f.type = g.m_dwServerType;
  f.log = g.m_strLogPath;
  f.out = g.m_strOutPath;
  f.que = g.m_strQuePath;
  f.sch = g.m_strSchPath;
  f.drive = g.m_strDriveName;
  f.group = g.m_strGroupName;
  f.vcom = g.m_strVcomName;
  return f;
}

// An unchanged form returns before anything is marked, so pressing OK without an edit does not
// make the document modified.
bool EnvDocument::TakeForm(std::size_t row, const PropertyForm& f) {
  const CClusterGroup& g = rows_[row].group;
  if (f.type == g.m_dwServerType && f.log == g.m_strLogPath && f.out == g.m_strOutPath && f.que == g.m_strQuePath &&
      f.sch == g.m_strSchPath)
    return false;
  std::string vcom = g.m_strVcomName;
  for (Row& r : rows_) {
    // The negation applies before the comparison with 0, so this skips rows whose name differs,
    // ignoring case.
    if (!strcasecmp(r.group.m_strVcomName.c_str(), vcom.c_str()) == 0) continue;
    r.group.m_dwServerType = f.type;
    r.group.m_strLogPath = f.log;
    r.group.m_strOutPath = f.out;
    r.group.m_strQuePath = f.que;
    r.group.m_strSchPath = f.sch;
    r.changed = true;
  }
  modified_ = true;
  return true;
}

// The row stays marked unless the library returns 0. The caller relies on this to know what is
// still to be applied.
bool EnvDocument::ApplyOne(Row& row, std::vector<Message>* shown) {
  DWORD r = lib_.set_group_property(&row.group);
  if (r == 0) {
    row.changed = false;
    return true;
  }
  // The low word is the kind of failure and the high word its details. 0x00300005 gives low 5 and
  // high 48 = 16 + 32, so the warning lists the log and the standard output folder. Bits 1 and 2
  // are tested first and replace that list. Other low values fail without a message.
  DWORD low = r & 0xFFFF, high = r >> 16;
  if (low == 3) {
    shown->push_back(Notice(MessageKind::Error, kRegistryFailed));
  } else if (low == 5) {
    if (high & 1) {
      shown->push_back(Notice(MessageKind::Error, kRegistryFailed));
    } else if (high & 2) {
      shown->push_back(Notice(MessageKind::Error, kIniFailed));
    } else {
      std::string text = "ﾌｧｲﾙのｺﾋﾟｰに失敗しました。\nこれらのﾌｧｲﾙは手動でｺﾋﾟｰする必要があります。";
      const std::pair<DWORD, const char*> bits[] = {{16, "ﾛｸﾞﾌｫﾙﾀﾞ内の全ﾌｧｲﾙ"},
                                                    {32, "標準出力ﾌｫﾙﾀﾞ内の全ﾌｧｲﾙ"},
                                                    {64, "ｼﾞｮﾌﾞｷｭｰﾌｫﾙﾀﾞ内の全ﾌｧｲﾙ"},
                                                    {128, "ｽｹｼﾞｭｰﾙﾌｫﾙﾀﾞ内の全ﾌｧｲﾙ"}};
      for (const auto& [bit, line] : bits)
        if (high & bit) text += std::string("\n") + line;
      shown->push_back(Notice(MessageKind::Warning, text));
    }
  }
  return false;
}

bool EnvDocument::Apply(std::vector<Message>* shown) {
  const auto progress = [this](const char* text) {
    if (on_progress) on_progress(text);
  };
  progress("設定を保存しています...");
  struct Done {
    // The destructor sends the empty text on every way out, including the early return in the
    // second pass, so the progress window is told of the end.
    std::function<void()> f;
    ~Done() { f(); }
  } done_progress{[&] { progress(""); }};
  for (Row& r : rows_) r.changed = true;
  bool applied = false;
  // The suite's server first, so that the running machines' conversions
  // find its queue folder; a failure there goes on to the second pass.
  for (Row& r : rows_) {
    if (r.group.m_dwServerType != tvcl::kServerTypeTavo) continue;
    if (r.changed && ApplyOne(r, shown)) applied = true;
    break;
  }
  for (Row& r : rows_) {
    // A row the first pass applied is no longer marked and is skipped here; one that failed there
    // is tried again, and a second failure ends the apply.
    if (!r.changed) continue;
    if (!ApplyOne(r, shown)) return false;
    applied = true;
  }
  progress("ｻｰﾋﾞｽのｽﾀｰﾄｱｯﾌﾟを変更しています...");
  // The hook has no default in Library, so an unset one is passed over.
  if (lib_.set_services_manual) lib_.set_services_manual();
  std::string done = "ｸﾗｽﾀ連携ｵﾌﾟｼｮﾝの環境設定が完了しました。";
  // Reaching this point means every row succeeded, so applied is false only when there are no
  // rows.
  if (applied)
    done +=
        "\n各ﾃﾞｰﾀﾌｧｲﾙ格納ﾌｫﾙﾀﾞを変更した場合にはﾌｫﾙﾀﾞの内容を変更元から変更先へｺﾋﾟｰしてください。"
        "ｺﾋﾟｰが完了したら、[ｺﾝﾄﾛｰﾙﾊﾟﾈﾙ]-[ｻｰﾋﾞｽ]から\"ORVEX/TAVO TavoTwin Service\"を再起動してください。";
  shown->push_back(Notice(MessageKind::Information, done));
  // Cleared only after a complete apply; a failed one leaves the document modified.
  modified_ = false;
  return true;
}

std::string EnvDocument::SaveCsv() const {
  std::string out = std::string(kCsvHeader1) + "\r\n" + kCsvHeader2 + "\r\n";
  for (const Row& r : rows_) {
    const CClusterGroup& g = r.group;
    out += std::to_string(g.m_dwServerType) + "," + Quoted(g.m_strVcomName) + "," + Quoted(g.m_strLogPath);
    // Both branches give six fields, because the three commas stand for three empty folders;
    // LoadCsv reads them by position.
    if (g.m_dwServerType == tvcl::kServerTypeTavo)
      out += "," + Quoted(g.m_strOutPath) + "," + Quoted(g.m_strQuePath) + "," + Quoted(g.m_strSchPath);
    else out += ",,,";
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> fields;
  std::string cur;
  std::size_t i = 0;
  for (;;) {
    cur.clear();
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cur += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cur += line[i++];
      }
      while (i < line.size() && line[i] != ',') ++i;
    } else {
      while (i < line.size() && line[i] != ',') cur += line[i++];
    }
    fields.push_back(cur);
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

bool EnvDocument::LoadCsv(const std::string& text, Message* error) {
  // The fetch comes first, so the file's values are laid over the library's present ones and edits
  // not yet applied are replaced.
  if (!Load(error)) return false;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::size_t i = 0;
  // Skips blank lines and returns null at the end. The pointers refer into lines, which must not
  // grow from here on.
  auto next = [&]() -> const std::string* {
    while (i < lines.size() && lines[i].empty()) ++i;
    return i < lines.size() ? &lines[i++] : nullptr;
  };
  const std::string* h1 = next();
  // Only the start of the line is compared, so a header followed by further text is still taken.
  if (h1 == nullptr || h1->compare(0, std::strlen(kCsvHeader1), kCsvHeader1) != 0) return true;
  const std::string* h2 = next();
  if (h2 == nullptr || h2->compare(0, std::strlen(kCsvHeader2), kCsvHeader2) != 0) return true;
  while (const std::string* line = next()) {
    std::vector<std::string> f = SplitCsvLine(*line);
    // Short lines are padded with empty fields, so indexes up to 5 exist. A missing folder thus
    // empties the row's folder.
    f.resize(std::max<std::size_t>(f.size(), 6));
    for (Row& r : rows_) {
      if (r.group.m_strVcomName != f[1]) continue;  // exact, as the library holds it
      r.group.m_dwServerType = static_cast<DWORD>(std::strtoul(f[0].c_str(), nullptr, 10));
      r.group.m_strLogPath = f[2];
      r.group.m_strOutPath = f[3];
      r.group.m_strQuePath = f[4];
      r.group.m_strSchPath = f[5];
      r.changed = true;
      modified_ = true;
      break;
    }
  }
  // With both headers found the document counts as modified even if no line matched a row.
  modified_ = true;
  return true;
}

void SetServicesManual() {
  platform::ScHandle scm;
  if (platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &scm) != 0) return;
  for (const char* name : {"TVPULSESVC", "TVEVSVC", "TVPLANSVC", "TVOPSVC"}) {
    platform::ScHandle svc;
    // A service that cannot be opened is passed over, so the others are still changed.
    if (platform::OpenService(scm, name, platform::SERVICE_CHANGE_CONFIG, &svc) != 0) continue;
    platform::ServiceConfigChange change;
    change.start_type = platform::SERVICE_DEMAND_START;
    if (std::string(name) == "TVEVSVC") {
      change.load_order_group = "";
      change.dependencies = std::vector<std::string>{};
    }
    (void)platform::ChangeServiceConfig(svc, change);  // passed over without a message
  }
}

}  // namespace tvclenv
