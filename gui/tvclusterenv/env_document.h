// The cluster settings program's logic, free of widgets: the document of
// the groups the cluster library sees, the property form of one group,
// the apply of the marked groups, and the CSV file "[TavoTwinEnv5.0]".
// Texts are CP932 (the library's and the file's).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libs/tvcluster/tvcluster.h"
#include "platform/gui/message.h"

namespace tvclenv {

using DWORD = std::uint32_t;

inline constexpr char kCaption[] = "TAVO/TavoTwinEnv";
inline constexpr char kCsvHeader1[] = "[TavoTwinEnv5.0]";
inline constexpr char kCsvHeader2[] = "SvType,LogFolder,OutFolder,QueFolder,SchFolder";

// A message of the document: the GUI layer's one message (message.h, free
// of Qt) under the program's caption, its text (lines joined by "\n")
// UTF-8.
using Message = platform::gui::NumberedMessage;
using platform::gui::MessageKind;
// The message of a CP932 text.
Message Notice(MessageKind kind, const std::string& cp932_text);

// What the document needs of the cluster library (the real one, or a
// test's).
struct Library {
  std::function<DWORD(DWORD* count, CClusterGroup** groups)> get_group = TvclGetGroup;
  std::function<DWORD(const CClusterGroup* group)> set_group_property = TvclSetGroupProperty;
  // The services' start-up change of an apply.
  std::function<void()> set_services_manual;
};

struct Row {
  CClusterGroup group;   // the document's copy
  bool changed = false;  // to be applied
};

// One group's settings as the property dialog edits them.
struct PropertyForm {
  DWORD type = tvcl::kServerTypeOther;
  std::string log, out, que, sch;
  std::string drive, group, vcom;
  bool enabled[4] = {};  // log, out, que, sch edits

  std::string Default(int which) const;  // the folder's default below the drive
  void Open();                           // fills defaults and enables as the type says
  void Choose(DWORD new_type);           // a click on a radio button
  // OK: "" when accepted (the folders completed), else the message.
  std::string Accept();
};

class EnvDocument {
 public:
  explicit EnvDocument(Library library = Library()) : lib_(std::move(library)) {}

  // What an apply is doing now, for its progress window (CP932; empty
  // when the apply has ended).
  std::function<void(const std::string& cp932)> on_progress;

  // Fetches the groups: false with the message when there are none.
  bool Load(Message* error);
  const std::vector<Row>& rows() const { return rows_; }
  bool modified() const { return modified_; }

  // Row texts of the list's seven columns.
  std::vector<std::string> Columns(std::size_t row) const;

  PropertyForm FormOf(std::size_t row) const;
  // Takes an accepted form: every row of the same virtual computer name
  // takes it and is marked; true when something changed.
  bool TakeForm(std::size_t row, const PropertyForm& form);

  // Marks every row and applies (two passes); the messages shown, in order.
  // true when the apply completed.
  bool Apply(std::vector<Message>* shown);

  std::string SaveCsv() const;
  // Reads a CSV text after fetching the groups again; false with the
  // message when the fetch failed. A file with other headers changes
  // nothing and shows nothing.
  bool LoadCsv(const std::string& text, Message* error);

 private:
  bool ApplyOne(Row& row, std::vector<Message>* shown);

  Library lib_;
  std::vector<Row> rows_;
  bool modified_ = false;
};

// Splits one CSV line (quotes, doubled quotes inside them).
std::vector<std::string> SplitCsvLine(const std::string& line);

// The services' start-up: on demand, and the event manager service
// without load-order group or dependencies (through the service manager).
void SetServicesManual();

}  // namespace tvclenv
