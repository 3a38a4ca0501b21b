// The schedule entry file of the engine: the entry file of TVSSSCH.DAT
// that also keeps, for every stored entry, what the exclusive-name rules
// look at (its business name and exclusive names). Storing one entry then
// finds the entries it concerns without reading every other one.
//
// The summary follows every write and deletion made through this class and
// is read again from the file after anything that reloads the index (open,
// a dropped change). Entries that cannot be read have no summary.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "libs/plancommon/entry_file.h"
#include "libs/plancommon/schedule_model.h"

namespace tvss {

class ScheduleFile : public tventryfile<CTvssScheduleEntry> {
 public:
  struct Business {
    std::string title;
    tvlist<std::string> exclusive;
  };
  using Base = tventryfile<CTvssScheduleEntry>;

  void Open(const std::string& path, std::uint32_t mode) {
    summary_valid_ = false;
    Base::Open(path, mode);
  }
  void Close() {
    summary_valid_ = false;
    Base::Close();
  }
  void Release() {
    summary_valid_ = false;
    Base::Release();
  }
  // Back to the last commit. The committed index was read whole before,
  // so reading it again does not fail; a failure would leave it as it is.
  void DiscardChanges() {
    summary_valid_ = false;
    try {
      Base::DiscardChanges();
    } catch (const tvexception&) {
    }
  }
  void CommitOrDiscard() {
    try {
      Base::CommitOrDiscard();
    } catch (...) {
      summary_valid_ = false;
      throw;
    }
  }
  void Write(std::uint16_t number, const CTvssScheduleEntry& e, const tvfindex& rec) {
    Base::Write(number, e, rec);
    if (summary_valid_) summary_[number] = Business{e.title, e.exclusive};
  }
  void DeleteEntry(std::uint16_t number) {
    Base::DeleteEntry(number);
    summary_.erase(number);
  }
  Position DeleteAt(Position pos) {
    std::uint16_t number = pos == End() ? 0 : pos->entry_no;
    Position next = Base::DeleteAt(pos);
    summary_.erase(number);
    return next;
  }

  // Every readable entry's business name and exclusive names, by number.
  const std::map<std::uint16_t, Business>& Businesses() {
    if (!summary_valid_) {
      summary_.clear();
      ReadEvery(
          [&](const CTvssScheduleEntry& e, const tvfindex& rec) {
            summary_[rec.entry_no] = Business{e.title, e.exclusive};
          },
          [](std::uint16_t, std::uint32_t) {});
      summary_valid_ = true;
    }
    return summary_;
  }
  // Whether the entry's deletion is reserved (its index mark).
  bool Reserved(std::uint16_t number) {
    auto pos = Find(number);
    return pos != End() && pos->deleted != 0;
  }

 private:
  std::map<std::uint16_t, Business> summary_;
  bool summary_valid_ = false;
};

}  // namespace tvss
