// The event-start entry: which event identifiers start which job, within
// which days, and what its last run was; its stored form in TVSSEVT.DAT,
// its text dump, its two ways of running, and the rules that keep the
// exclusive business names of all entries consistent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/plancommon/containers.h"
#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/tvtime.h"

namespace tvss {

inline constexpr char kEventFile[] = "TVSSEVT.DAT";
// Identifier of a run started by request rather than by an event.
inline constexpr char kRunNowId[] = "----";
inline constexpr std::size_t kEventParamBlock = 1024;

using EventThrowFn = std::uint32_t (*)(const char* server, const void* record, std::uint32_t* job_no);

class CTvssEventEntry : public tvfentry, public CTvssJob {
 public:
  CTvssEventEntry() { Clear(); }
  CTvssEventEntry(const CTvssEventEntry&) = default;
  CTvssEventEntry& operator=(const CTvssEventEntry&) = default;
  void Clear() override;

  bool IsEnabled() const { return (status & 1u) != 0; }
  void Enable() { status |= 1u; }
  void Disable() { status &= ~1u; }
  bool ListsId(const std::string& id) const;
  // The end is set and lies before t.
  bool ValidityEnded(const tvtime& t) const;
  // Not before the begin and not after the end (those that are set).
  bool ValidAt(const tvtime& t) const;

  // Submits the job for an event: "$MSG$" and the "$name$" of the
  // parameter block's name=value strings put in (as data only, see the
  // .cpp); records the run whatever the submission gave. 0 or its error.
  std::uint32_t RunByEvent(const tvtime& t, const std::string& id, const std::string& message, const char* params,
                           EventThrowFn thrower);
  // Submits the job at once: only "$MSG$" of the parameters is replaced.
  std::uint32_t RunNow(const tvtime& t, const std::string& message, EventThrowFn thrower);

  void WriteTo(tvfstream& s) const;
  void ReadFrom(tvfstream& s);
  std::string DumpText() const;

  tvtime begin, end;
  tvarray<std::string> ids;
  tvlist<std::string> exclusive;
  tvlist<std::string> adj_exclusive;
  std::uint32_t status = 1;
  tvtime last_run;
  std::string last_id, last_message;
  std::uint32_t last_job_no = 0;

 private:
  void FillRecord(std::uint8_t* record) const;
  std::uint32_t Submit(std::uint8_t* record, const tvtime& t, const std::string& id, const std::string& message,
                       EventThrowFn thrower);
};

// Every occurrence of pattern in text replaced by value, left to right;
// the inserted text is never searched again.
std::string ReplaceAll(const std::string& text, const std::string& pattern, const std::string& value);

// The job's parameters with values from an event put in: each value ends up
// as data inside the argument where its pattern stands, whatever quotes,
// blanks or backslashes it holds, so a sender can neither add arguments
// nor end a quoted one. Values without such characters go in as they are
// (the text is then what a plain replacement gives); otherwise the line is
// written again argument by argument. Patterns are looked for in the
// entry's own text only, never in values put in before.
class JobParameters {
 public:
  explicit JobParameters(const std::string& text) : pieces_{{text, false}} {}
  void Replace(const std::string& pattern, const std::string& value);
  // False when the entry's own text holds the control character the
  // rewriting marks values with; nothing is run then.
  bool Text(std::string* out) const;

 private:
  struct Piece {
    std::string text;
    bool value;  // from the event, not the entry
  };
  std::vector<Piece> pieces_;
};

// A value from an event may go into the business name or the output file
// only when it cannot turn them into another path: no separators, no
// control characters, not "." or "..".
bool SafeInPath(const std::string& value);

// The text dump of <folder>/TVSSEVT.DAT; 0 or the code of opening it.
std::uint32_t TvssDumpEventFile(const std::string& folder, const std::string& output);

}  // namespace tvss
