// The own save data of every box kind, stated once: a struct per kind with
// its elements in save order, the format its box plug-in writes them with
// (a tvevform data record after the eight common elements) and the names
// its published-name list offers to the lines that leave the box.
//
// The event manager server hands a box's own elements to its server-side
// module as parameter slots 0, 1, ... in the same order (box properties 10
// and up), so the plug-in (FormProp/OpenProp through Values()/Slots()) and
// the module (FromSlots) read and write one layout. A line's published-name
// number is the index in Names() plus 1 (0: no condition); number 1 is
// always "戻り値", which the server compares itself.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/tvevform/tvevform.h"

namespace evbox {

using tvevform::FormValue;
using tvevform::SpreadSlot;

// Box type numbers: the box list file (TvEDLLLst.ini) numbers the plug-ins
// by them and the server's LOADMODULE keys ("E0299") name their modules.
inline constexpr int kEventLogType = 1;
inline constexpr int kTimerType = 2;
inline constexpr int kFileUpdateType = 3;
inline constexpr int kFileTextType = 4;
inline constexpr int kReceiveType = 5;
inline constexpr int kServiceType = 6;
inline constexpr int kJobSubmitType = 1;
inline constexpr int kCommandType = 2;

// Flags of a published name: the low byte its kind, the second byte the
// attribute of its value.
inline constexpr std::uint32_t kKindTyped = 0x000;     // a typed value
inline constexpr std::uint32_t kKindChoice = 0x001;    // one of the value list
inline constexpr std::uint32_t kKindSuggest = 0x004;   // typed, with suggestions
inline constexpr std::uint32_t kAttrDecimal = 0x100;   // a decimal number
inline constexpr std::uint32_t kAttrBytes = 0x200;     // byte data in hexadecimal
inline constexpr std::uint32_t kAttrCapitals = 0x300;  // capitals
inline constexpr std::uint32_t kAttrSecret = 0x400;    // stored scrambled (em_scramble.h)
inline constexpr std::uint32_t kAttrFile = 0x500;      // a file name
inline constexpr std::uint32_t kAttrPath = 0x600;      // a path
inline constexpr std::uint32_t kAttrNumber = 0x700;    // a decimal or hexadecimal number
inline constexpr std::uint32_t kAttrAlnum = 0x800;     // letters and digits
inline constexpr std::uint32_t kAttrMask = 0xFF00;
inline constexpr std::int32_t kNoLimit = -1;
inline constexpr std::int32_t kListLimit = 256;  // the name list's default

struct PublishedName {
  const char* name;
  std::uint32_t flags;
  std::int32_t limit = kListLimit;
  std::span<const char* const> values = {};  // the values offered for a choice
};

// Priorities of the job-submission and command boxes (list index).
inline constexpr const char* kPriorityNames[] = {"REALTIME", "HIGH", "NORMAL", "IDLE"};

// ---- file update (tvevfileup) ----
struct FileUpdateProps {
  static constexpr char kFormat[] = "%s";
  std::string watched_path;  // a file, or a folder when it ends with '\' or ':'
  std::vector<FormValue> Values() const { return {std::string_view(watched_path)}; }
  std::vector<SpreadSlot> Slots() { return {&watched_path}; }
  bool operator==(const FileUpdateProps&) const = default;
};
inline constexpr PublishedName kFileUpdateNames[] = {{"戻り値", kAttrNumber, kNoLimit}, {"ファイル名", kAttrFile}};

// ---- event-log update ----
inline constexpr const char* kEventTypeNames[] = {"情報", "警告", "エラー", "成功の監査", "失敗の監査"};
struct EventLogProps {
  static constexpr char kFormat[] = "%s%s%s%d%u%s%s%s%s";
  std::string log, source, category;
  std::int32_t type = 0;       // 0 any, 1 information, 2 warning, 3 error, 4 success audit, 5 failure audit
  std::uint32_t event_id = 0;  // 0: any
  std::string user, computer, description, data;  // data: byte data in hexadecimal
  std::vector<FormValue> Values() const {
    return {std::string_view(log),
            std::string_view(source),
            std::string_view(category),
            type,
            event_id,
            std::string_view(user),
            std::string_view(computer),
            std::string_view(description),
            std::string_view(data)};
  }
  std::vector<SpreadSlot> Slots() {
    return {&log, &source, &category, &type, &event_id, &user, &computer, &description, &data};
  }
  bool operator==(const EventLogProps&) const = default;
};
inline constexpr PublishedName kEventLogNames[] = {{"戻り値", kAttrNumber, kNoLimit},
                                                   {"ソース", kAttrDecimal | kKindSuggest, 256},
                                                   {"分類", kAttrDecimal | kKindSuggest, 256},
                                                   {"種別", kKindChoice, kListLimit, kEventTypeNames},
                                                   {"イベントID", kAttrDecimal, kNoLimit},
                                                   {"ユーザ", kKindTyped, 40},
                                                   {"コンピュータ", kAttrCapitals, 15},
                                                   {"説明", kKindTyped},
                                                   {"データ", kKindTyped}};

// ---- timer: a command started again at the retry interval until its
// exit value lies in the range ----
struct TimerProps {
  static constexpr char kFormat[] = "%s%s%s%u%u%u%d%d";
  std::string command, parameters, work_folder;
  std::uint32_t retry_ms = 1000;
  std::uint32_t low_exit = 0, high_exit = 0;  // always decimal in the data
  std::int32_t radix = 0;                     // how the page shows them: 0 hexadecimal, 1 decimal
  std::int32_t unit = 1;                      // unit of the retry interval: 0 minutes, 1 seconds
  std::vector<FormValue> Values() const {
    return {std::string_view(command),
            std::string_view(parameters),
            std::string_view(work_folder),
            retry_ms,
            low_exit,
            high_exit,
            radix,
            unit};
  }
  std::vector<SpreadSlot> Slots() {
    return {&command, &parameters, &work_folder, &retry_ms, &low_exit, &high_exit, &radix, &unit};
  }
  bool operator==(const TimerProps&) const = default;
};
inline constexpr PublishedName kTimerNames[] = {{"戻り値", kAttrNumber, kNoLimit}, {"終了値", kAttrNumber, kNoLimit}};

// ---- suite-event receive ----
struct ReceiveProps {
  static constexpr char kFormat[] = "%s%s%s%s%s";
  std::string server, user, machine;
  std::string event_id;  // letters and digits, or "*" for any
  std::string message;
  std::vector<FormValue> Values() const {
    return {std::string_view(server), std::string_view(user), std::string_view(machine), std::string_view(event_id),
            std::string_view(message)};
  }
  std::vector<SpreadSlot> Slots() { return {&server, &user, &machine, &event_id, &message}; }
  bool operator==(const ReceiveProps&) const = default;
};
inline constexpr PublishedName kReceiveNames[] = {
    {"戻り値", kAttrNumber, kNoLimit},  {"送信元TAVOサーバ名", kAttrCapitals, 15},
    {"送信元ユーザ名", kKindTyped, 40}, {"送信元マシン名", kAttrCapitals, 15},
    {"イベントID", kAttrAlnum, 4},      {"メッセージ", kKindTyped, 128}};

// ---- file string ----
struct FileTextProps {
  static constexpr char kFormat[] = "%s%d%u%s%d";
  std::string file;
  std::int32_t kind = 0;  // 0 text, 1 binary (content in hexadecimal byte data)
  std::uint32_t position = 0;
  std::string content;
  std::int32_t position_given = 1;
  std::vector<FormValue> Values() const {
    return {std::string_view(file), kind, position, std::string_view(content), position_given};
  }
  std::vector<SpreadSlot> Slots() { return {&file, &kind, &position, &content, &position_given}; }
  bool operator==(const FileTextProps&) const = default;
};
inline constexpr PublishedName kFileTextNames[] = {{"戻り値", kAttrNumber}, {"ファイル名", kAttrFile}};

// ---- service ----
inline constexpr const char* kServiceOperationNames[] = {"開始", "停止", "一時停止", "再開"};
struct ServiceProps {
  static constexpr char kFormat[] = "%s%d";
  std::string service;         // the display name as the server lists it
  std::int32_t operation = 0;  // 0 start, 1 stop, 2 pause, 3 resume
  std::vector<FormValue> Values() const { return {std::string_view(service), operation}; }
  std::vector<SpreadSlot> Slots() { return {&service, &operation}; }
  bool operator==(const ServiceProps&) const = default;
};

// ---- job submission (the stored order differs from the page's) ----
struct JobSubmitProps {
  static constexpr char kFormat[] = "%s%s%s%s%d%s%d%s%d%d%d%d%d%d";
  std::string business, job, parameters, work_folder;
  std::int32_t priority = 2;
  std::string queue;
  std::int32_t watch_stdout = 0;
  std::string stdout_file;
  std::int32_t output_mode = 0;  // 0 overwrite, 1 append
  std::int32_t timeout_on = 0, timeout_hours = 0, timeout_minutes = 0;
  std::int32_t wait = 1;
  std::int32_t start_account = 0;  // 0 not specified, 1 the service account, 2 the logged-on user's
  std::vector<FormValue> Values() const {
    return {std::string_view(business),
            std::string_view(job),
            std::string_view(parameters),
            std::string_view(work_folder),
            priority,
            std::string_view(queue),
            watch_stdout,
            std::string_view(stdout_file),
            output_mode,
            timeout_on,
            timeout_hours,
            timeout_minutes,
            wait,
            start_account};
  }
  std::vector<SpreadSlot> Slots() {
    return {&business,    &job,         &parameters, &work_folder,   &priority,        &queue, &watch_stdout,
            &stdout_file, &output_mode, &timeout_on, &timeout_hours, &timeout_minutes, &wait,  &start_account};
  }
  bool operator==(const JobSubmitProps&) const = default;
};

// ---- command execution ----
struct CommandProps {
  static constexpr char kFormat[] = "%s%s%s%d%d";
  std::string command, parameters, work_folder;
  std::int32_t priority = 2;
  std::int32_t wait = 1;
  std::vector<FormValue> Values() const {
    return {std::string_view(command), std::string_view(parameters), std::string_view(work_folder), priority, wait};
  }
  std::vector<SpreadSlot> Slots() { return {&command, &parameters, &work_folder, &priority, &wait}; }
  bool operator==(const CommandProps&) const = default;
};

// The single published name of every action box (and of the service
// event box, which is built on the action base).
inline constexpr PublishedName kActionNames[] = {{"戻り値", kAttrNumber, kNoLimit}};

// The published names of a box type (event boxes when event_box, else
// action boxes); empty for a type this suite does not build.
inline std::span<const PublishedName> PublishedNames(bool event_box, int type) {
  if (event_box) {
    switch (type) {
      case kEventLogType: return kEventLogNames;
      case kTimerType: return kTimerNames;
      case kFileUpdateType: return kFileUpdateNames;
      case kFileTextType: return kFileTextNames;
      case kReceiveType: return kReceiveNames;
      case kServiceType: return kActionNames;
      default: return {};
    }
  }
  return type == kJobSubmitType || type == kCommandType ? std::span<const PublishedName>(kActionNames)
                                                        : std::span<const PublishedName>();
}

// ---- reading and writing the elements as texts ----

// The elements of a struct as the data record holds them, one text each.
template <typename Props>
std::vector<std::string> Elements(const Props& p) {
  std::vector<std::string> out;
  std::string_view f = Props::kFormat;
  const std::vector<FormValue> v = p.Values();
  std::size_t next = 0;
  for (std::size_t i = 0; i + 1 < f.size() && next < v.size(); ++i) {
    if (f[i] != '%') continue;
    const char c = f[++i];
    if (const auto* s = std::get_if<std::string_view>(&v[next])) out.emplace_back(*s);
    else if (const auto* d = std::get_if<std::int32_t>(&v[next]))
      out.push_back(c == 'u' ? std::to_string(std::uint32_t(*d)) : std::to_string(*d));
    else if (const auto* u = std::get_if<std::uint32_t>(&v[next]))
      out.push_back(c == 'd' ? std::to_string(std::int32_t(*u)) : std::to_string(*u));
    ++next;
  }
  return out;
}

// A struct from a module's parameter slots (count of them; null for an
// absent element), read as the data-record reader reads: a missing or
// empty element is an empty text or 0, numbers as SpreadRecData reads them.
template <typename Props>
Props FromSlots(const char* const* params, std::size_t count) {
  Props p;
  std::vector<SpreadSlot> to = p.Slots();
  for (std::size_t i = 0; i < to.size(); ++i) {
    const char* text = i < count && params[i] != nullptr ? params[i] : "";
    if (auto* const* s = std::get_if<std::string*>(&to[i])) {
      **s = text;
    } else {
      long long v = std::strtoll(text, nullptr, 10);
      if (v < INT32_MIN) v = INT32_MIN;
      if (auto* const* d = std::get_if<std::int32_t*>(&to[i])) **d = std::int32_t(v > INT32_MAX ? INT32_MAX : v);
      else if (auto* const* u = std::get_if<std::uint32_t*>(&to[i]))
        **u = std::uint32_t(v > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : v);
    }
  }
  return p;
}

}  // namespace evbox
