// The environment a program run for a user gets on this machine, as a
// logon would give it: a fixed PATH, the system's language and the
// variables that tell the suite's programs which machine they run on,
// then the account's own HOME, USER, LOGNAME and SHELL. Nothing of the
// starting service's environment goes with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace jobenv {

// A fixed PATH, LANG and the LC_ variables of /etc/default/locale (or
// /etc/locale.conf), and the suite's machine variables (TAVO_MACHINE_ROOT,
// ...) that this process holds.
std::vector<std::string> SystemEnvironment();

// The account's HOME, USER, LOGNAME and SHELL (/bin/sh when it names
// none); root's PATH also holds the system folders.
void AddAccountVariables(std::vector<std::string>* env, const std::string& name, const std::string& home,
                         const std::string& shell, uid_t uid);

// Sets name to value, names compared without ASCII case; a new entry goes
// in name order.
void EnvSet(std::vector<std::string>* env, const std::string& name, const std::string& value);
// The value of name, or nullptr. The string lives until the next call on
// this thread.
const std::string* EnvGet(const std::vector<std::string>& env, const std::string& name);

// The environment file (_EV*.tmp) a submitter leaves for its job, which
// the engine reads when the job starts: each entry ("NAME=value", CP932)
// ended by a NUL, then the block's closing NUL and one spare NUL, as
// submitters have always written it. Entries that are empty
// or hold a NUL cannot be written and are left out. The reader stops at
// the first empty entry or at the end of the data (a last entry without
// its NUL is taken).
std::string EncodeEnvironmentFile(const std::vector<std::string>& env);
std::vector<std::string> DecodeEnvironmentFile(std::string_view data);

}  // namespace jobenv
