// The schedule commands that act on one planned run or on event-start
// entries found by their business name: tvplanshift (move, run now or
// cancel a planned run), tveventswitch (switch entries on or off) and
// tveventfire (start their jobs at once). The calls they make on the
// client library and the console-command library come through a table, so
// that the flows can run against scripted answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/TAVO/tavo.h"

namespace tvcmd {

struct PlanCommandSystem {
  // The console-command library.
  std::function<void(const char* text)> print;
  std::function<void(std::uint32_t code, std::uint32_t detail)> print_code;
  std::function<bool(std::string* server, std::uint32_t* code)> default_server;
  // 0 when the check ran, *permitted then nonzero when the right is held.
  std::function<std::uint32_t(const std::string& server, const std::string& user, std::uint32_t* permitted)>
      check_right;
  std::function<std::string()> user;
  // The client library.
  std::function<std::uint32_t(const std::string& server, TAV_PLANSVC_CONFIG* config)> plansvc_info;
  std::function<std::uint32_t(const std::string& server, std::uint32_t date, std::vector<TAV_DAY_RUN>* runs)> day_runs;
  // The business name of one schedule entry.
  std::function<std::uint32_t(const std::string& server, std::uint32_t no, std::string* title)> schedule_title;
  std::function<std::uint32_t(const std::string& server, std::uint32_t no, std::uint32_t rule, std::uint32_t date,
                              std::uint32_t time, TAV_SCHEDULE_POINT point, std::uint32_t check)>
      change;
  std::function<std::uint32_t(const std::string& server, std::uint32_t no, std::uint32_t rule, std::uint32_t date,
                              std::uint32_t time, TAV_SCHEDULE_POINT point)>
      trigger;
  std::function<std::uint32_t(const std::string& server, std::uint32_t no, std::uint32_t rule, std::uint32_t date,
                              std::uint32_t time)>
      cancel;
  // Every event-start entry: its number and business name.
  std::function<std::uint32_t(const std::string& server, std::vector<std::pair<std::uint32_t, std::string>>* entries)>
      event_entries;
  std::function<std::uint32_t(const std::string& server, std::uint32_t no, std::uint32_t on)> switch_event;
  std::function<std::uint32_t(const std::string& server, std::uint32_t no)> fire_event;
};

// Bound to the console-command library and the client library.
PlanCommandSystem DefaultPlanCommandSystem();

// The whole command: its exit code (the message of a nonzero code printed).
std::uint32_t RunPlanShift(const std::vector<std::string>& args, const PlanCommandSystem& sys);
std::uint32_t RunEventSwitch(const std::vector<std::string>& args, const PlanCommandSystem& sys);
std::uint32_t RunEventFire(const std::vector<std::string>& args, const PlanCommandSystem& sys);

// "yyyy/mm/dd hh:mm" (the time may be left out) into date and time words;
// false when out of range.
bool ParseRunTime(const std::string& text, std::uint32_t* date, std::uint32_t* time);

}  // namespace tvcmd
