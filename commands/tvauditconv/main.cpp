// tvauditconv: turns an operation-log file (one comma-separated entry per
// line: date and time, user, target, action, option, read by the log's own
// codec) into an XML file of
// Record elements under LogRecords, new or added to an existing one.
// The document is written to a temporary file and renamed into place, so a
// failed conversion leaves an existing XML file as it was; an existing
// file is read without network access or entity expansion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/common/command.h"
#include "libs/tvauditlog/audit_format.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace {

// Exit codes: 50 for a bad command line or output folder, 20 for a log that cannot be opened or
// sized or is empty, 70 for whatever fails after that.
constexpr int kParameterError = 50;
constexpr int kInputError = 20;
constexpr int kConvertError = 70;

const char* const kUsage[] = {
    "使用方法：TVAUDITCONV.EXE [ｵﾌﾟｼｮﾝ] 操作ﾛｸﾞﾌｧｲﾙ名\r\n",
    "　ｵﾌﾟｼｮﾝ:以下のｵﾌﾟｼｮﾝが指定可能です。\r\n",
    "　　[/M:出力ﾓｰﾄﾞ]　　　　XML形式ﾛｸﾞﾌｧｲﾙの出力ﾓｰﾄﾞ\r\n",
    "　　　　　　　　　　　　　A　　既存ﾌｧｲﾙの最後に追記する\r\n",
    "　　　　　　　　　　　　　O　　新しいﾌｧｲﾙを作成する(規定値)\r\n",
    "　　[/O:出力先フォルダ]　XML形式ﾛｸﾞﾌｧｲﾙを出力するフォルダ\r\n",
    "　操作ﾛｸﾞﾌｧｲﾙ名：CSV形式操作ﾛｸﾞﾌｧｲﾙ名をﾌﾙﾊﾟｽで指定してください\r\n",
    "　○出力先ﾌｫﾙﾀﾞを省略した場合はCSV形式操作ﾛｸﾞと同じﾌｫﾙﾀﾞに出力します。\r\n",
};

struct Options {
  bool add = false;
  std::string folder;
  std::string input;
  bool usage = false;
};

bool EndsWithLog(const std::string& w) {
  return w.size() >= 4 && platform::EqualsNoCase(std::string_view(w).substr(w.size() - 4), ".log");
}

// Returns false for a parameter error. Words that are neither options nor names ending in .log are
// skipped, and of several log names the last one counts.
bool ParseCommandLine(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    // An absolute path starts with a slash too, so a slash word is an option only if IsOptionWord
    // agrees; a leading minus always makes one.
    const bool option = (!w.empty() && w[0] == '-') || (!w.empty() && w[0] == '/' && tvcmd::IsOptionWord(w));
    if (!option) {
      if (EndsWithLog(w)) o->input = w;
      continue;
    }
    if (w.size() < 2) return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter: M (0x4D) becomes m (0x6D).
    char letter = static_cast<char>(w[1] | 0x20);
    if (w[1] == '?') {
      o->usage = true;
    } else if (letter == 'm') {
      if (w.size() < 3 || w[2] != ':') continue;  // /M without a colon is ignored
      char mode = w.size() > 3 ? static_cast<char>(w[3] | 0x20) : '\0';
      // Just one letter may follow the colon: /M:A has size 4, while /M: and /M:AB fail on their
      // size.
      if (w.size() != 4 || (mode != 'a' && mode != 'o')) return false;
      o->add = mode == 'a';
    } else if (letter == 'o') {
      if (w.size() < 3 || w[2] != ':') return false;
      // A bare /O: leaves the folder empty, which main treats like a missing option.
      o->folder = w.substr(3);
    } else {
      return false;
    }
  }
  return true;
}

// libxml2 takes UTF-8; the log and the messages are CP932.
std::string Xml(const std::string& cp932) { return platform::Utf8FromCp932(cp932); }
// The pointer is valid only as long as s lives; a temporary passed here lasts until the end of the
// calling statement.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// The format must take one %d. The code is only printed; the exit status is 70 whatever it is.
int Fail(const char* format, int code) {
  tvcmd::PrintStdout(format, code);
  return kConvertError;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  Options o;
  if (!ParseCommandLine(argc, argv, &o)) {
    tvcmd::WriteStdout("パラメータが不正です。\r\n");
    return kParameterError;
  }
  if (o.usage) {
    for (const char* l : kUsage) tvcmd::WriteStdout(l);
    return 0;
  }
  // Tested after the usage request, so that /? works without a log name.
  if (o.input.empty()) {
    tvcmd::WriteStdout("パラメータが不正です。\r\n");
    return kParameterError;
  }
  // The arguments are CP932 like every text of the suite; the files are
  // opened under the system's names, and a name without a faithful form
  // there is refused, never opened as another.
  struct stat st {};
  std::string folder_local;
  if (!o.folder.empty() && (!platform::Cp932ToSystem(o.folder, &folder_local) ||
                            ::stat(folder_local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    tvcmd::WriteStdout("出力先フォルダが存在しません。\r\n");
    return kParameterError;
  }
  std::string input_local;
  // A name that cannot be converted sets errno itself, so the message below prints a defined
  // number for both kinds of failure.
  const int fd = platform::Cp932ToSystem(o.input, &input_local) ? ::open(input_local.c_str(), O_RDONLY | O_CLOEXEC)
                                                                : (errno = EILSEQ, -1);
  if (fd < 0) {
    tvcmd::PrintStdout("ファイル(%s)がオープンできません(%d)\r\n", o.input.c_str(), errno);
    return kInputError;
  }
  if (::fstat(fd, &st) != 0) {
    tvcmd::PrintStdout("ファイルサイズ取得でエラーが発生しました(%d)\r\n", errno);
    ::close(fd);
    return kInputError;
  }
  if (st.st_size == 0) {
    tvcmd::WriteStdout("データがありません\r\n");
    ::close(fd);
    return kInputError;
  }
  std::string data;
  try {
    data.resize(static_cast<std::size_t>(st.st_size));
  } catch (...) {
    ::close(fd);
    return Fail("メモリ確保でエラーが発生しました(%d)\r\n", ENOMEM);
  }
  std::size_t got = 0;
  // One read may deliver less than asked for. If the file has shrunk since fstat, read returns 0
  // and the resize below drops the unfilled rest.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      return Fail("ファイル読み込み中にエラーが発生しました(%d)\r\n", e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);

  std::string name(platform::FileNamePart(o.input));
  // ParseCommandLine took the name only with a four-character .log ending, so there is always
  // enough to cut: oper.LOG gives oper, then oper.xml.
  name = name.substr(0, name.size() - 4);
  std::string folder = o.folder.empty() ? std::string(platform::FolderPart(o.input)) : o.folder;
  std::string out;
  if (!platform::Cp932ToSystem(folder.empty() ? name + ".xml" : platform::JoinPath(folder, name + ".xml"), &out))
    return Fail("ファイル書き込み中にエラーが発生しました(%d)\r\n", EILSEQ);
  // /M:A without an existing file falls back to creating one.
  bool add = o.add && ::access(out.c_str(), F_OK) == 0;

  std::unique_ptr<xmlDoc, DocFree> doc;
  if (add) {
    // The last two flags keep libxml2's own messages off stderr. A file that is not well-formed
    // gives null, and the program ends before writing anything.
    doc.reset(xmlReadFile(out.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return Fail("ルートノードの設定でエラーが発生しました(%d)\r\n", -1);
  } else {
    doc.reset(xmlNewDoc(X("1.0")));
    // A failed document also leaves root null, so one test covers both. Once set as root, the
    // element is freed with the document.
    xmlNode* root = doc ? xmlNewNode(nullptr, X("LogRecords")) : nullptr;
    if (root == nullptr) return Fail("ルートノードの設定でエラーが発生しました(%d)\r\n", -1);
    xmlDocSetRootElement(doc.get(), root);
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return Fail("ルートノードの取得でエラーが発生しました(%d)\r\n", -1);

  std::size_t pos = 0;
  while (pos < data.size()) {
    // CR and LF each end a line, so CRLF yields an empty piece that is skipped below, as blank
    // lines are. A last line without a line end runs to the end of the data.
    std::size_t end = data.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    const tvaudit::Entry entry = tvaudit::ParseEntry(line);
    xmlNode* rec = xmlNewChild(root, nullptr, X("Record"), nullptr);
    if (rec == nullptr) {
      tvcmd::PrintStdout("%sノードの作成でエラーが発生しました(%d)\r\n", "Record", -1);
      return kConvertError;
    }
    xmlNewProp(rec, X("datetime"), X(Xml(entry.stamp)));
    const std::pair<const char*, const std::string*> kChildren[] = {
        {"User", &entry.user}, {"Target", &entry.target}, {"Action", &entry.action}, {"Option", &entry.option}};
    for (const auto& [element, value] : kChildren) {
      // xmlNewTextChild escapes characters such as & and <, which xmlNewChild would take as markup
      // in its content. libxml2 copies the text, so the converted temporary may go.
      if (xmlNewTextChild(rec, nullptr, X(element), X(Xml(*value))) == nullptr) {
        tvcmd::PrintStdout("%sノードの作成でエラーが発生しました(%d)\r\n", element, -1);
        return kConvertError;
      }
    }
  }
  // The temporary file lies beside the target because rename works only within one file system;
  // the process id keeps parallel runs from sharing it.
  std::string tmp = out + ".tmp" + std::to_string(::getpid());
  if (xmlSaveFormatFileEnc(tmp.c_str(), doc.get(), "Shift_JIS", 1) < 0 || ::rename(tmp.c_str(), out.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail("ファイル書き込み中にエラーが発生しました(%d)\r\n", e);
  }
  return 0;
}
