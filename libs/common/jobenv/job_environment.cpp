/*
 * Builds a program's environment as a list of "NAME=value" strings and converts such a list to and
 * from a NUL-separated block. SystemEnvironment and AddAccountVariables put their entries in
 * through EnvSet, which replaces a variable that is already there, so a later step wins over an
 * earlier one. A decoded list keeps the order of its file instead of being sorted.
 */
#include "libs/common/jobenv/job_environment.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/text/text.h"

namespace jobenv {

namespace {

// A view into `entry`, which must outlive it.
std::string_view NameOf(const std::string& entry) {
  // An entry may begin with '=' (the per-drive folders of the other
  // platform); its name then runs to the second '='.
  size_t eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
  // Without a '=' the position is npos and the whole entry counts as the name. "=C:=C:\x" gives
  // the name "=C:".
  return std::string_view(entry).substr(0, eq);
}

// Variables of the suite that describe this machine rather than a
// process: programs run for a user need them to reach the services here.
constexpr const char* kMachineVariables[] = {"TAVO_MACHINE_ROOT", "TAVO_INSTALL_DIR",     "TAVO_COMPUTER_NAME",
                                             "TAVO_DOMAIN_NAME",  "TAVO_HOSTD_PORT",      "TAVO_HOSTD_USER",
                                             "TAVO_MUNGE_SOCKET", "TAVO_USERS_CACHE_DIR", "TAVO_EVENTLOG_HELPER"};

// LANG and the LC_ variables of the system's locale file.
void AddSystemLocale(std::vector<std::string>* env) {
  // The first file that can be opened decides, even if it sets no language; the second is a
  // fallback for systems without the first.
  for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq == std::string::npos || line[0] == '#') continue;
      std::string name = line.substr(0, eq);
      std::string value = line.substr(eq + 1);
      // Strips one matching pair of quotes. The size test keeps a value that is a single quote
      // character from counting as its own closing quote.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0) EnvSet(env, name, value);
    }
    return;
  }
}

}  // namespace

std::vector<std::string> SystemEnvironment() {
  std::vector<std::string> env;
  EnvSet(&env, "PATH", "/usr/local/bin:/usr/bin:/bin");
  AddSystemLocale(&env);
  for (const char* name : kMachineVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr) EnvSet(&env, name, value);
  }
  return env;
}

void AddAccountVariables(std::vector<std::string>* env, const std::string& name, const std::string& home,
                         const std::string& shell, uid_t uid) {
  EnvSet(env, "HOME", home);
  EnvSet(env, "USER", name);
  EnvSet(env, "LOGNAME", name);
  EnvSet(env, "SHELL", !shell.empty() ? shell : "/bin/sh");
  // Replaces the PATH from SystemEnvironment, so this has to run after it.
  if (uid == 0) EnvSet(env, "PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

// The search ends at the first greater name, so the list must already be in name order for an
// existing entry to be found.
void EnvSet(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  for (auto it = env->begin(); it != env->end(); ++it) {
    int c = platform::CompareNoCase(NameOf(*it), name);
    if (c == 0) {
      *it = entry;
      return;
    }
    if (c > 0) {
      env->insert(it, entry);
      return;
    }
  }
  env->push_back(entry);
}

const std::string* EnvGet(const std::vector<std::string>& env, const std::string& name) {
  static thread_local std::string value;
  for (const auto& e : env) {
    if (platform::EqualsNoCase(NameOf(e), name)) {
      // The limit covers an entry without '=': it yields an empty value instead of a start
      // position past the end, which substr answers with an exception.
      value = e.substr(std::min(e.size(), NameOf(e).size() + 1));
      return &value;
    }
  }
  return nullptr;
}

std::string EncodeEnvironmentFile(const std::vector<std::string>& env) {
  std::string data;
  for (const std::string& e : env) {
    // An empty entry or an inner NUL would look like the end of the block to the reader and hide
    // the entries after it.
    if (e.empty() || e.find('\0') != std::string::npos) continue;
    data += e;
    data.push_back('\0');
  }
  // A list holding just "A=1" becomes 6 bytes: the text, its NUL and these two.
  data.append(2, '\0');
  return data;
}

std::vector<std::string> DecodeEnvironmentFile(std::string_view data) {
  std::vector<std::string> env;
  std::size_t pos = 0;
  while (pos < data.size() && data[pos] != '\0') {
    std::size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) end = data.size();
    env.emplace_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return env;
}

}  // namespace jobenv
