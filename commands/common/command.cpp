#include "commands/common/command.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/text/text.h"

namespace tvcmd {

std::string JoinCommandLine(int argc, char** argv, int first) {
  std::string line;
  for (int i = first; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!line.empty() || i > first) line.push_back(' ');
    if (a.empty() || a.find_first_of(" \t") != std::string_view::npos) {
      line.push_back('"');
      line.append(a);
      line.push_back('"');
    } else {
      line.append(a);
    }
  }
  return line;
}

bool NextWord(std::string_view text, std::size_t* pos, std::string* word) {
  std::size_t i = *pos;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size()) {
    *pos = text.size();
    return false;
  }
  word->clear();
  bool quoted = false;
  while (i < text.size()) {
    char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) break;
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    // A double-byte character is taken whole: its trail byte may look like
    // a quote-free ASCII byte but never like a blank or a quote.
    std::size_t n = platform::CharLength(text, i);
    word->append(text.substr(i, n));
    i += n;
  }
  *pos = i < text.size() ? i + 1 : text.size();
  return true;
}

bool WriteStdout(std::string_view cp932) {
  bool ok = platform::ConsoleWrite(stdout, cp932);
  return std::fflush(stdout) == 0 && ok;
}

std::string Format(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(s.data(), s.size(), format, ap);
  va_end(ap);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

bool PrintStdout(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return false;
  return WriteStdout(std::string_view(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1));
}

bool WriteStderr(std::string_view cp932) {
  bool ok = platform::ConsoleWrite(stderr, cp932);
  return std::fflush(stderr) == 0 && ok;
}

bool PrintStderr(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return false;
  return WriteStderr(std::string_view(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1));
}

bool WriteExitCodeFile(const std::string& path, std::uint32_t code) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) return false;
  bool ok = std::fprintf(f, "%lx\r\n", static_cast<unsigned long>(code)) > 0;
  return std::fclose(f) == 0 && ok;
}

bool ReadExitCodeFile(const std::string& path, std::uint32_t* code) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  unsigned long v = 0;
  if (std::fscanf(f, " %lx", &v) == 1) *code = static_cast<std::uint32_t>(v);
  std::fclose(f);
  return true;
}

namespace {

// Every command's arguments arrive in the terminal's charset; the suite
// works in CP932. They are converted once, here, before main runs (glibc
// hands the constructors of a program the arguments main will get); an
// argument that cannot be converted ends the command with the
// command-line error (50), naming the argument.
// Only in a command's own program: a shared library that carries this code
// and is loaded into another program (a service, a GUI, a test whose main
// has already taken its flags out of argv) leaves that program's arguments
// alone.
bool InMainProgram() {
  Dl_info mine{}, entry{};
  const unsigned long start = ::getauxval(AT_ENTRY);
  if (start == 0 || ::dladdr(reinterpret_cast<void*>(start), &entry) == 0) return false;
  if (::dladdr(reinterpret_cast<void*>(&InMainProgram), &mine) == 0) return false;
  return mine.dli_fbase == entry.dli_fbase;
}

// "--help" alone, as a Linux user asks for a command's usage, is the
// command's "/?": every command then answers it with its usage and exit
// code instead of taking it for a name or a file.
const char kHelpWord[] = "--help";
char kUsageWord[] = "/?";

// A refused argument for the terminal: under UTF-8 the terminal rule's own
// form; in another charset (its bytes are not CP932, or it would have
// converted) C0 controls and DEL shown as ^X; the other bytes are that
// set's own.
std::string ShownRefusedArgument(std::string_view arg) {
  if (platform::SystemCodeset() == "UTF-8") return platform::TerminalSafeUtf8(arg);
  std::string out;
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) {
      out += '^';
      out += c == 0x7f ? '?' : static_cast<char>(c + 0x40);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

__attribute__((constructor)) void ArgumentsToSuiteCharset(int argc, char** argv, char**) {
  if (argv == nullptr || !InMainProgram()) return;
  if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], kHelpWord) == 0) argv[1] = kUsageWord;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    std::string_view arg = argv[i];
    std::string converted;
    // A character whose CP932 code is a look-alike's (WAVE DASH 〜 as ～)
    // would reach the system as the look-alike: refused, except in the
    // texts the command only shows.
    const bool shown = &ShownArgument != nullptr && ShownArgument(argc, argv, i);
    if (!(shown ? platform::ConsoleTextToCp932Nearest(arg, &converted)
                : platform::ConsoleTextToCp932(arg, &converted))) {
      char number[16];
      std::snprintf(number, sizeof number, "%d", i);
      WriteStdout(std::string("パラメータの文字コードを変換できません。(引数") + number + ": ");
      // The argument as it came, in the terminal's own charset, under the
      // terminal rule: a control character is shown, never obeyed.
      const std::string shown_arg = ShownRefusedArgument(arg);
      std::fwrite(shown_arg.data(), 1, shown_arg.size(), stdout);
      WriteStdout(")(終了コード:50)\r\n");
      std::fflush(stdout);
      ::_exit(50);
    }
    if (converted == arg) continue;
    // The argument vector is the program's to change; the new texts live
    // as long as the process.
    if (char* copy = ::strdup(converted.c_str())) argv[i] = copy;
  }
}

void OnFault(int sig) {
  // The access-violation code for memory faults, the signal otherwise.
  std::uint32_t code = sig == SIGSEGV || sig == SIGBUS ? 0xC0000005u : 0xC0000000u | sig;
  ::_exit(ProcessExitStatus(code));
}
}  // namespace

void InstallFaultHandler() {
  struct sigaction sa = {};
  sa.sa_handler = OnFault;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(sig, &sa, nullptr);
}

int ProcessExitStatus(std::uint32_t code) {
  int low = static_cast<int>(code & 0xFF);
  return low == 0 && code != 0 ? 255 : low;
}

bool IsOptionWord(std::string_view word) {
  if (word.empty() || word[0] != '/') return false;
  std::string_view name =
      word.substr(1, word.find(':') == std::string_view::npos ? std::string_view::npos : word.find(':') - 1);
  for (char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?';
    if (!letter) return false;
  }
  return true;
}

bool SameOption(std::string_view a, std::string_view b) { return platform::EqualsNoCase(a, b); }

void SleepMs(std::uint64_t ms) {
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace tvcmd
