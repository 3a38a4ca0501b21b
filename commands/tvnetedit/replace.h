// tvnetedit's work: the command line, the replacement in the chosen items
// of a job-net model, and the loop over the files that match a pattern
// (backup, read, replace, safe save).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/common/jobnet/jobnet_model.h"

namespace tvnetedit {

inline constexpr std::uint32_t kCommandLineError = 50;
inline constexpr std::uint32_t kNoMatch = 62;
inline constexpr std::uint32_t kFileError = 64;

struct Options {
  bool confirm = false;
  int item = 0;  // 0 every item, else 1 to 16
  std::string search, replacement, pattern;
};

// 0, or kCommandLineError.
std::uint32_t ParseReplaceOptions(int argc, char** argv, Options* out);

// Every occurrence of `search` in `field`, left to right, replaced; the
// result cut to capacity - 1 bytes, never inside a double-byte character.
// Nothing happens to a field shorter than the search string.
void ReplaceField(std::string* field, const std::string& search, const std::string& replacement, std::size_t capacity);

// The parameter of an event-send box, an event-receive box or a
// string-search job, replaced field by field; unchanged when it cannot be
// taken apart.
std::string ReplaceEventSendParameter(const std::string& para, const std::string& search,
                                      const std::string& replacement);
std::string ReplaceEventReceiveParameter(const std::string& para, const std::string& search,
                                         const std::string& replacement);
std::string ReplaceFindParameter(const std::string& para, const std::string& search, const std::string& replacement);

// Applies the chosen item (0: all) to every box and the environment.
void ReplaceInBoxes(jobnet::JobNetModel& model, const Options& options);

// What the file loop needs of its surroundings.
struct Io {
  std::function<void(const std::string&)> print;                          // a text through the library's #1
  std::function<void(std::uint32_t code, std::uint32_t detail)> message;  // #2
  std::function<int()> read_key;                                          // one key, no echo; -1 at the end
};

// The file loop; the command's exit code.
std::uint32_t ReplaceInMatchingFiles(const Options& options, const Io& io);

// The backup's name: the path from its last full stop replaced by ".bak".
std::string BackupName(const std::string& path);

}  // namespace tvnetedit
