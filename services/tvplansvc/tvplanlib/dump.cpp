/*
 * Writes the schedule entries and calendars of a data folder as readable text, for looking into
 * the files without the engine. Each dump opens its file for reading, prints one block per entry
 * through the entry's own Dump, and closes it. An open failure goes into the text and is also the
 * result; a failed entry read goes into the text only.
 */
#include "services/tvplansvc/tvplanlib/dump.h"

#include <fstream>

#include "libs/plancommon/schedule_model.h"
#include "services/tvplansvc/tvplanlib/engine.h"

namespace tvss {

std::uint32_t TvssDumpScheduleFile(const std::string& folder, std::ostream& out) {
  std::string path = JoinPath(folder, kScheduleFile);
  tventryfile<CTvssScheduleEntry> f;
  try {
    OpenForReading(f, path);
  } catch (const tvexception& e) {
    out << "  schedule file (" << path << ")"
        << " open error.(" << e.code << ")\n";
    return e.code;
  }
  out << "[SCHEDULE ENTRY]\n";
  if (f.IndexEmpty()) out << "  no entry.\n";
  f.ReadEvery(
      [&](const CTvssScheduleEntry& e, const tvfindex& rec) {
        // The next run comes from the index record, not from the entry body; the job pitcher
        // selects entries by these same two words.
        tvtime next;
        next.SetDateWord(rec.next_date);
        next.SetTimeWord(rec.next_time);
        // Numbers are not padded: 09:05:00 shows as 9:5:0.
        out << "SUPPLEMENT: EntryNo = " << rec.entry_no << ", Deleted = " << rec.deleted << ", Next = " << next.year_
            << "/" << next.month_ << "/" << next.day_ << " " << next.hour_ << ":" << next.minute_ << ":" << next.second_
            << "\n";
        out << "*****\n" << e.Dump() << "\n*****\n";
      },
      [&](std::uint16_t, std::uint32_t code) { out << "  entry read error.(" << code << ")\n"; });
  f.Close();
  // Zero means the file opened, even when entries above failed to read.
  return 0;
}

std::uint32_t TvssDumpCalendarFile(const std::string& folder, std::ostream& out) {
  std::string path = JoinPath(folder, kCalendarFile);
  tventryfile<CTvssCalendar> f;
  try {
    OpenForReading(f, path);
  } catch (const tvexception& e) {
    out << "  calendar file (" << path << ")"
        << " open error.(" << e.code << ")\n";
    return e.code;
  }
  out << "[CALENDAR]\n";
  if (f.IndexEmpty()) out << "  no entry.\n";
  f.ReadEvery([&](const CTvssCalendar& c, const tvfindex&) { out << "*****\n"
                                                                 << c.Dump() << "\n*****\n"; },
              [&](std::uint16_t, std::uint32_t code) { out << "entry read error.(" << code << ")\n"; });
  f.Close();
  return 0;
}

std::uint32_t TvssDumpFile(const std::string& folder, const std::string& output_file) {
  // An earlier dump under this name is replaced.
  std::ofstream out(output_file, std::ios::binary | std::ios::trunc);
  (void)TvssDumpScheduleFile(folder, out);
  out << "\n";
  return TvssDumpCalendarFile(folder, out);
}

}  // namespace tvss
