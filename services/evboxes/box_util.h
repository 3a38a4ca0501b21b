// Helpers shared by the server-side box modules of this folder. A box's
// parameter slots hold its own save elements in save order
// (libs/common/evdef/box_properties.h); a line's slot 1 the published-name
// number it tests (the index of the box's name list plus 1; 1, "戻り値",
// the server compares itself), slot 2 the operator (1 "==", 2 "!=", 3
// ">", 4 "<", 5 ">=", 6 "<="), slot 3 the value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/evdef/box_properties.h"
#include "services/tvevserver/module_api.h"

namespace tvevbox {

template <typename Props>
Props BoxProps(const ALLINFO* box) {
  return evbox::FromSlots<Props>(box->detail->param, EM_PARAM_SLOTS);
}

inline std::string Slot(const ALLINFO* item, int i) {
  const char* p = item->detail->param[i];
  return p ? p : "";
}

inline void Trace(const char* tag, const std::string& text) {
  std::string line = std::string("[") + tag + "]:" + text + "\r\n";
  logout(line.c_str());
}

// Waits on the stop event, poll_ms at a time, until ready() holds; false
// when stopped.
template <typename F>
bool WaitUntil(const ALLINFO* box, int poll_ms, F ready) {
  for (;;) {
    if (ready()) return true;
    if (EMWaitStop(box, poll_ms)) return false;
  }
}

// A line's condition.
struct Condition {
  int item = 0;  // published-name number
  int op = 0;
  std::string value;
};
inline Condition LineCondition(const ALLINFO* line) {
  return {std::atoi(Slot(line, 1).c_str()), std::atoi(Slot(line, 2).c_str()), Slot(line, 3)};
}
// Whether a comparison's sign satisfies the operator (outside 1 to 6: no).
inline bool Holds(int sign, int op) {
  switch (op) {
    case 1: return sign == 0;
    case 2: return sign != 0;
    case 3: return sign > 0;
    case 4: return sign < 0;
    case 5: return sign >= 0;
    case 6: return sign <= 0;
  }
  return false;
}
// A number as lines carry it: decimal, or hexadecimal after "h".
inline bool LineNumber(const std::string& t, std::uint32_t* v) {
  if (t.empty()) return false;
  const bool hex = t[0] == 'h' || t[0] == 'H';
  const char* p = t.c_str() + (hex ? 1 : 0);
  char* end = nullptr;
  const unsigned long long n = std::strtoull(p, &end, hex ? 16 : 10);
  if (end == p || *end != '\0' || n > 0xFFFFFFFFull) return false;
  *v = std::uint32_t(n);
  return true;
}
inline int Sign(long long d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// The result text at index of a box, or null.
inline const char* Result(const ALLINFO* box, std::uint32_t index) {
  return index < EM_RESULT_SLOTS ? box->detail->result[index] : nullptr;
}

// A result made of several fields (a header record of tvevform) and back.
std::string JoinFields(const std::vector<std::string>& fields);
std::vector<std::string> SplitFields(const std::string& text, std::size_t count);

// Runs a box's command as the definition's owner: the program (a path or
// a name found in the PATH) with its parameters split as the suite splits
// command lines, never through a shell; the priority is a list index of
// evbox::kPriorityNames. With wait the exit code comes back (a stop ends
// the command: *stopped set); without it 0 once started.
struct RunOutcome {
  std::uint32_t error = 0;  // the start's failure
  std::uint32_t exit_code = 0;
  bool stopped = false;
};
RunOutcome RunCommand(const ALLINFO* box, const std::string& command, const std::string& parameters,
                      const std::string& folder, int priority, bool wait);

// The priority class a program may start at when this process's niceness
// is current_nice and the account may lower it to lowest_nice at most:
// the wanted class when it may, else the next lower of realtime, high and
// normal that it may, else 0 (the niceness as it is).
std::uint32_t AllowedPriorityClass(std::uint32_t wanted, int current_nice, int lowest_nice);
// The same for this process (root may take any), with a trace line when
// the class is not the wanted one.
std::uint32_t MayTakePriority(std::uint32_t wanted);

}  // namespace tvevbox
