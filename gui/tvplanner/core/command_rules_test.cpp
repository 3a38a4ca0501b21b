#include "gui/tvplanner/core/command_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace planner {
namespace {

constexpr PlanSelectedRow kMine{false, false}, kMineRan{true, false}, kOthers{false, true};

PlanCommandState AllList(std::vector<PlanSelectedRow> selected) {
  PlanCommandState s;
  s.connected = true;
  s.list_active = true;
  s.selected = std::move(selected);
  return s;
}

PlanCommandState DateList(std::vector<PlanSelectedRow> selected) {
  PlanCommandState s = AllList(std::move(selected));
  s.date_list = true;
  return s;
}

PlanCommandState EventWindow(int chosen) {
  PlanCommandState s;
  s.connected = true;
  s.event_window_active = true;
  s.event_starts_selected = chosen;
  return s;
}

// The entry commands by the active child and its selection: one of the
// user's own rows in the list of all registrations allows change, delete
// and reference; in a date list the temporary change and reference;
// another user's row reference only; several rows delete alone, in the
// list of all registrations, while one of them has not run.
TEST(PlanCommandRules, EntryCommandsFollowTheSelection) {
  struct Case {
    std::string name;
    PlanCommandState state;
    bool change, spot, del, refer;
  };
  const Case cases[] = {
      {"no list",
       [] {
         PlanCommandState s;
         s.connected = true;
         return s;
       }(),
       false, false, false, false},
      {"nothing selected", AllList({}), false, false, false, false},
      {"own row, all list", AllList({kMine}), true, false, true, true},
      {"own row, date list", DateList({kMine}), false, true, false, true},
      {"other's row, all list", AllList({kOthers}), false, false, false, true},
      {"other's row, date list", DateList({kOthers}), false, false, false, true},
      {"two rows, one not run", AllList({kMineRan, kMine}), false, false, true, false},
      {"two rows, both ran", AllList({kMineRan, kMineRan}), false, false, false, false},
      {"two rows, date list", DateList({kMine, kMine}), false, false, false, false},
      {"event starts chosen", EventWindow(2), true, true, true, true},
      {"no event start chosen", EventWindow(0), false, false, false, false},
      {"disconnected",
       [] {
         PlanCommandState s = AllList({kMine});
         s.connected = false;
         return s;
       }(),
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlanCommandEnabled(kCmdChange, c.state), c.change);
    EXPECT_EQ(PlanCommandEnabled(kCmdSpotChange, c.state), c.spot);
    EXPECT_EQ(PlanCommandEnabled(kCmdDelete, c.state), c.del);
    EXPECT_EQ(PlanCommandEnabled(kCmdRefer, c.state), c.refer);
  }
}

// The frame's own commands by the connection, the calendar and the active
// child.
TEST(PlanCommandRules, FrameCommandsFollowTheConnectionAndTheActiveChild) {
  PlanCommandState off;
  PlanCommandState on = AllList({});
  PlanCommandState calendar = on;
  calendar.calendar_shown = true;
  const PlanCommandState event = EventWindow(0);
  const struct {
    int command;
    bool off, on, calendar, event;
  } cases[] = {
      {kCmdConnect, true, false, false, false},     {kCmdExit, true, true, true, true},
      {kCmdHelp, true, true, true, true},           {kCmdVersion, true, true, true, true},
      {kCmdRegister, false, true, true, true},      {kCmdSaveCsv, false, true, true, true},
      {kCmdShowCalendar, false, true, false, true}, {kCmdPrint, false, true, true, false},
      {kCmdPrinterSetup, false, true, true, false}, {kCmdEventSwitch, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(PlanCommandEnabled(c.command, off), c.off);
    EXPECT_EQ(PlanCommandEnabled(c.command, on), c.on);
    EXPECT_EQ(PlanCommandEnabled(c.command, calendar), c.calendar);
    EXPECT_EQ(PlanCommandEnabled(c.command, event), c.event);
  }
}

}  // namespace
}  // namespace planner
