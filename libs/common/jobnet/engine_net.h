// The job net as the job control engine runs it: the definition of each
// box as the engine's reader takes it from a ".jnt" file.
//
// The engine reads the same file as the designer with rules of its own:
// keys without regard to case, lines ending in LF, CR LF or a lone CR and
// shorter than 1024 characters, ";" comments only, unknown keys ignored, no
// grid, several exit-code ranges per box, and its own 0x202xxxxx errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jobnet {

// Engine reader errors (the job's end code when the net cannot be read).
inline constexpr std::uint32_t kNetErrNoMemory = 0x20000003;  // also a number that does not parse
inline constexpr std::uint32_t kNetErrRead = 0x20200001;
inline constexpr std::uint32_t kNetErrVersion = 0x20200002;
inline constexpr std::uint32_t kNetErrNotComplete = 0x20200003;
inline constexpr std::uint32_t kNetErrMissing = 0x20210000;    // + box
inline constexpr std::uint32_t kNetErrBoxTwice = 0x20220000;   // + box number
inline constexpr std::uint32_t kNetErrBoxCount = 0x20230000;   // + #BOX lines
inline constexpr std::uint32_t kNetErrKeyTwice = 0x20240000;   // + box
inline constexpr std::uint32_t kNetErrNoSuchBox = 0x20250000;  // + box number
inline constexpr std::uint32_t kNetErrRange = 0x202E0000;      // + box

// FORM values.
enum class BoxForm : std::uint8_t { Normal = 1, EventSend, EventReceive, Diverge, From, To };
// DIV_KIND values.
inline constexpr std::uint8_t kDivCode = 1, kDivEnv = 2, kDivFile = 3, kDivFile0 = 4;
// ERRV values.
inline constexpr std::uint8_t kActNone = 0, kActTerminate = 1, kActAllKill = 2, kActTerminateRec = 3,
                              kActAllKillRec = 4;

struct EngineLink {
  std::uint16_t box = 0;  // box number while read, then the box's index
  bool falsePath = false;
};

// One job's definition (the box's own job, or its recovery job).
struct EngineJob {
  std::string name, command, parameters, folder, queue, outputFile;
  std::uint8_t outputCode = 0;  // 1 "#OUTFILE_SET"
  std::uint8_t outputType = 0;  // 1 system overwrite, 2 system append, 3 user overwrite, 4 user append
  std::uint8_t timeLimitCode = 0;
  std::uint32_t timeLimit = 0;  // minutes, below 60060
  std::uint16_t startMethod = 0;
};

struct EngineBox {
  std::uint16_t number = 0;
  std::uint16_t branch = 0;  // #DIV 1 to 512, 0 for a job box
  EngineJob job;
  EngineJob recovery;
  std::uint8_t endCondition = 0;  // 1 "#ALLRIGHT"
  std::uint8_t errorAction = kActNone;
  std::string branchFile;  // DIV_FILE
  std::vector<EngineLink> cond, ref;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // NORV or DIV_NORV
  std::uint8_t divKind = 0;
  std::string divName, divValue;
  BoxForm form = BoxForm::Normal;
  bool formSet = false;
};

struct EngineNet {
  std::string version;
  bool complete = false;  // STATUS "E"
  std::uint32_t revision = 0;
  std::string fileName, netName;
  std::vector<EngineBox> boxes;
  // [NET_ENVIRONMENT] as written (NAME, value before expansion).
  std::vector<std::pair<std::string, std::string>> environment;
  int divergeCount = 0;
};

// Reads a job-net text by the engine's rules: 0, or the error.
std::uint32_t ReadEngineJobNet(std::string_view text, EngineNet* net);

// Index of the box with this number: index number - 1 first, then a scan;
// -1 when none.
int FindBoxIndex(const EngineNet& net, std::uint32_t number);

}  // namespace jobnet
