// The two backup jobs of the outside backup product: "ca_backup" (a backup
// run from the command line) and "cabatch" (a backup script submitted to a
// backup server). Their options as the dialogs' fields, built into the
// command's parameter text and read back from it, the checks of OK, and the
// job fields the fixed-command dialogs store below the options.
#pragma once

#include <string>

#include "gui/tvdesigner/core/box_forms.h"

namespace designer {

struct CabackupForm {
  std::string host, source, user, password, folder;
  bool groupOn = false, tapeOn = false, poolOn = false, fileOn = false;
  std::string group, tape, pool, file;
  bool noWait = false;  // no "-waitForJobStatus"
  bool freeOn = false;
  std::string free;
  // The check boxes' click rules: a media pool excludes a media group and
  // a media name; the two others may be given together.
  void SetGroup(bool on);
  void SetTape(bool on);
  void SetPool(bool on);
};

// The parameter text; maskPassword: the password's characters as "*" (the
// copy shown for confirmation).
std::string BuildCabackupCommand(const CabackupForm& f, bool maskPassword = false);
// Reads a parameter text into a form that holds the dialog's opening state.
void ParseCabackupCommand(const std::string& para, CabackupForm* f);
// OK's checks of the options: 0, or the message that keeps the dialog open
// (113 .. 120).
int CheckCabackupForm(const CabackupForm& f);

struct CabatchForm {
  std::string server, script;
  bool replaceSource = false, replaceDest = false;
  std::string source, dest;
  bool noWait = false;  // no "/W /J"
  bool freeOn = false;
  std::string free;
};

std::string BuildCabatchCommand(const CabatchForm& f);
// rememberedScript: the script chooser's starting point, set from the
// script option (nullptr: not kept).
void ParseCabatchCommand(const std::string& para, CabatchForm* f, std::string* rememberedScript = nullptr);
// 0, or 111, 112, 113, 119.
int CheckCabatchForm(const CabatchForm& f);

// Which fixed-command job the lower half stores for.
enum class FixedCommand { Cabackup, Cabatch, ServiceControl };

// The job fields below the options (name, queue, standard output, time
// limit, start method, abnormal-end action) with the program, the end
// codes and the parameter text each command fixes. directionChosen: one of
// the standard-output radios is selected (else the command's default
// direction). 0 stored; 66 no recovery job, 68 a bad time limit (checked
// in that order). An empty business name becomes the command's own.
int StoreFixedCommandJob(FixedCommand which, const JobBoxForm& job, bool directionChosen, bool noWait,
                         const std::string& para, jobnet::BoxRecord* r);
// The name put into an empty box when the dialog opens.
std::string FixedCommandOpeningName(FixedCommand which);

}  // namespace designer
