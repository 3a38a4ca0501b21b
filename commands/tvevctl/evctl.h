// tvevctl: lists the event definitions of an event manager server (text or
// CSV), shows one, finds the servers of the network and sets a definition
// active or stopped. The command's work lives here so that the tests drive
// it against their own servers; main.cpp only binds it to the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tvevctl {

inline constexpr std::uint32_t kHeaderSize = 92;
inline constexpr std::uint32_t kItemSize = 332;
inline constexpr std::uint32_t kChangeSize = 268;
inline constexpr std::uint32_t kDiscoveryEntries = 30;
inline constexpr std::uint32_t kDiscoveryEntrySize = 20;
// A reply longer than this is refused: more than the server ever sends.
inline constexpr std::uint32_t kMaxReply = 16u << 20;
inline constexpr std::uint32_t kNoMemory = 0x1000;

inline constexpr std::uint32_t kRequestList = 13;
inline constexpr std::uint32_t kRequestActivate = 50;
inline constexpr std::uint32_t kRequestStop = 51;

enum Mode { kStart = 0, kRestart = 1, kStop = 2 };

// The command line as the parser leaves it.
struct Options {
  bool help = false;
  bool all = false;
  bool option_error = false;
  bool list = false;
  bool csv = false;
  bool by_name = false;
  bool server_given = false;
  bool mode_given = false;
  bool target_given = false;
  int mode = kStart;
  int counted = 0;  // /LIST, /CSV, /SERVER:, /MODE: and /NAME options
  std::int32_t id = 0;
  std::string name;
  std::string server;
  std::string mode_text;
};

// Reads the options of argv[1..] up to the end, an option error, /? or
// /ALL (the flags of opts tell which); non-option words are skipped.
void ParseOptions(const std::vector<std::string>& argv, Options* opts);

// The mode table: false when text names no mode.
bool ModeValue(std::string_view text, int* mode);

// The event ID of a target: its leading decimal digits (after blanks and
// an optional sign), false when there are none or they leave 32 bits.
bool ReadEventId(std::string_view text, std::int32_t* id);

// One definition of the list reply.
struct Item {
  std::string name;
  std::int32_t id = 0;
  std::uint32_t state = 0;
  std::string user;
  std::string machine;
};

// The items of a list reply payload (whole items only; names cut at their
// field's end when the server left no terminator).
std::vector<Item> DecodeItems(std::string_view payload);

// A state that names no row of the state table shows as its number.
std::string StateText(std::uint32_t state);
std::string CsvHeader();
std::string CsvRow(const Item& item);
std::string TextLine(const Item& item);

// The request of one exchange: the length, the header and the payload.
std::string BuildRequest(std::uint32_t code, std::uint32_t definition_id, const std::string& user,
                         const std::string& computer, std::string_view payload);
std::string ChangePayload(const Options& opts);

// What the command reaches outside itself; the defaults of main.cpp are
// the process's own user, this computer, the socket library's endpoint and
// its broadcast.
struct Env {
  std::function<void(std::string_view)> out;
  std::function<bool(std::string*)> user;
  std::function<bool(std::string*)> computer;
  // 0: the endpoint "TavoEvtDrv" of the socket library; else this port.
  std::uint16_t port = 0;
  // Without a port: the port a server listens on when it is known here
  // (this machine's own event manager, whose settings say it), else 0.
  std::function<std::uint16_t(const std::string& server)> port_of;
  std::function<std::uint32_t(std::uint8_t* entries, std::uint32_t count)> discover;
};

// Runs the command for argv (argv[0] the program) once the socket library
// is initialised (main.cpp does it, only when there are arguments); the
// exit status.
int Run(const std::vector<std::string>& argv, const Env& env);

}  // namespace tvevctl
