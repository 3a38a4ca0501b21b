// tvinstall: lays down what an installation of the suite holds besides its
// programs, as an installer does: the folders, the registry values of
// registry.txt and the settings files of files/, each with the defaults it
// ships. Used by scripts/instance and by the tests' instances, so that
// every instance starts as a whole installation.
//
//   tvinstall INSTALL_DIR [NAME=VALUE]...
//
// The machine is the one of $TAVO_MACHINE_ROOT. NAME=VALUE sets a word the
// data files use as ${NAME}; INSTALL, COMPUTER, USER and NOW have their
// values from the installation, and the ports take the suite's own
// (APIPORT 7011, RELAYPORT 7001, EVPORT 7031) unless given. A value or file
// that exists already is left as it is, so running it again changes
// nothing an administrator set. Text files are written in CP932 with CR LF
// line ends; the data files are UTF-8.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/text/text.h"
#include "platform/tvp-reg/reg_text.h"

namespace {

#ifndef TV_INSTALLATION_DATA
#define TV_INSTALLATION_DATA ""
#endif

// what: a text in the system's characters (paths, the system's error
// texts), shown under the terminal rule.
int Fail(const std::string& what) {
  platform::ConsoleWrite(stderr, platform::TerminalSafe(platform::Cp932FromSystem("tvinstall: " + what)) + "\n");
  return 1;
}

// A folder or value from the command line, in the system's characters, as
// the data files' words take it: its CP932 form (what the registry and the
// settings files hold) in UTF-8. False for one without a faithful CP932
// form, which the installation would record as another name.
bool WordOf(const std::string& system, std::string* utf8) {
  std::string cp932;
  return platform::SystemToCp932(system, &cp932) && platform::Cp932ToUtf8(cp932, utf8);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ${NAME} of a UTF-8 text replaced by its value; false with *missing for a
// name without one.
bool Expand(const std::string& text, const std::map<std::string, std::string>& words, std::string* out,
            std::string* missing) {
  out->clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("${", pos);
    std::size_t close = open == std::string::npos ? open : text.find('}', open + 2);
    if (close == std::string::npos) break;
    out->append(text, pos, open - pos);
    auto it = words.find(text.substr(open + 2, close - open - 2));
    if (it == words.end()) {
      *missing = text.substr(open + 2, close - open - 2);
      return false;
    }
    out->append(it->second);
    pos = close + 1;
  }
  out->append(text, pos, std::string::npos);
  return true;
}

// Writes the bytes under a temporary name and renames them into place.
bool WriteWhole(const std::string& path, const std::string& bytes, mode_t mode) {
  const std::string tmp = path + ".tvinstall";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::fchmodat(AT_FDCWD, tmp.c_str(), mode, 0) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// A settings file of files/: its words filled in, in CP932 with CR LF.
bool InstallTextFile(const std::string& from, const std::string& to, const std::map<std::string, std::string>& words,
                     std::string* why) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    *why = from + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string expanded, missing;
  if (!Expand(text.str(), words, &expanded, &missing)) {
    *why = from + ": ${" + missing + "} has no value";
    return false;
  }
  std::string cp932;
  if (!platform::Utf8ToCp932(expanded, &cp932)) {
    *why = from + ": a character has no CP932 form";
    return false;
  }
  std::string crlf;
  for (char c : cp932) {
    if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf.push_back('\r');
    crlf.push_back(c);
  }
  if (!WriteWhole(to, crlf, 0644)) {
    *why = to + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The service-account file: the account the services run under (no
// domain, the installing user, CP932) and an empty password.
bool InstallAccountFile(const std::string& path, const std::string& user) {
  std::string bytes(80, '\0');
  std::memcpy(bytes.data(), user.data(), std::min<std::size_t>(user.size(), 39));
  return WriteWhole(path, bytes, 0600);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: tvinstall INSTALL_DIR [NAME=VALUE]...\n");
    return 2;
  }
  std::string install = argv[1];
  while (install.size() > 1 && install.back() == '/') install.pop_back();
  const char* data_env = std::getenv("TAVO_INSTALLATION_DATA");
  const std::string data = data_env != nullptr && data_env[0] != '\0' ? data_env : TV_INSTALLATION_DATA;

  std::map<std::string, std::string> words = {{"APIPORT", "7011"}, {"RELAYPORT", "7001"}, {"EVPORT", "7031"}};
  if (!WordOf(install, &words["INSTALL"])) return Fail(install + ": the folder's name has no faithful CP932 form");
  words["COMPUTER"] = platform::ComputerName();
  const passwd* pw = ::getpwuid(::geteuid());
  if (!WordOf(pw != nullptr ? pw->pw_name : std::to_string(::geteuid()), &words["USER"]))
    return Fail("the user's name has no faithful CP932 form");
  words["NOW"] = std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int i = 2; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr || eq == argv[i]) return Fail(std::string("not NAME=VALUE: ") + argv[i]);
    const std::string name(argv[i], static_cast<std::size_t>(eq - argv[i]));
    if (!WordOf(eq + 1, &words[name])) return Fail(name + ": the value has no faithful CP932 form");
  }

  // The folders: the service log, the spool of the client library (open
  // to every user's processes, sticky), the jobs' standard output.
  struct Folder {
    const char* name;
    mode_t mode;
  };
  for (const Folder& f : {Folder{"", 0755}, Folder{"LOG", 0755}, Folder{"TEMP", 01777}, Folder{"OUT", 0755}}) {
    const std::string path = f.name[0] == '\0' ? install : install + "/" + f.name;
    if (::mkdir(path.c_str(), f.mode) == 0 || f.name[0] != '\0') {
      // mkdir's mode is cut by the umask; a folder that existed keeps the
      // mode its administrator gave it unless it is one of the suite's.
      if (::chmod(path.c_str(), f.mode) != 0) return Fail(path + ": " + std::strerror(errno));
    } else if (errno != EEXIST) {
      return Fail(path + ": " + std::strerror(errno));
    }
  }

  {
    std::ifstream reg(data + "/registry.txt", std::ios::binary);
    if (!reg) return Fail(data + "/registry.txt: " + std::strerror(errno));
    platform::regtext::ImportOptions options;
    options.defines = words;
    options.keep_existing = true;
    std::string why;
    platform::DWORD e = platform::regtext::Import(reg, options, &why);
    if (e != 0) return Fail(data + "/registry.txt: " + why + (e == 13 ? "" : " (error " + std::to_string(e) + ")"));
  }

  DIR* dir = ::opendir((data + "/files").c_str());
  if (dir == nullptr) return Fail(data + "/files: " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string to = install + "/" + name;
    if (Exists(to)) continue;
    std::string why;
    if (!InstallTextFile(data + "/files/" + name, to, words, &why)) return Fail(why);
  }
  const std::string account = install + "/tavovainf.set";
  if (!Exists(account) && !InstallAccountFile(account, platform::Cp932FromUtf8(words["USER"]))) {
    return Fail(account + ": " + std::strerror(errno));
  }
  return 0;
}
