// Nets and views of nets the designer's tests share: a net of every box
// kind built through the document's verbs, and a fingerprint of a net that
// ignores slot order (undo puts restored boxes at the end of the tables).
#pragma once

#include <set>
#include <string>

#include "gui/tvdesigner/core/jobnet_document.h"
#include "libs/common/jobnet/jobnet_model.h"

namespace designer::testnets {

inline jobnet::BoxRecord Job(const std::string& name, const std::string& exec, std::uint32_t kind = 0) {
  jobnet::BoxRecord r;
  r.kind = kind;
  r.name = name;
  r.exec = exec;
  r.outFlags = jobnet::kOutOverwrite;
  return r;
}

// Every box kind the designer makes: a normal job with a recovery job, the
// tool jobs, event send and receive, the three branches, a connector pair.
inline void BuildEveryKind(JobNetDocument& doc) {
  jobnet::BoxRecord first = Job("first", "first.sh");
  first.endcond = 1;
  first.norvForm = 1;
  first.norvLow = "0";
  first.codeRadix = 1;
  first.errv = jobnet::kErrTerminateRec;
  first.kind = jobnet::kKindRecoveryRun | jobnet::kKindRecoveryDefined;
  first.Extension().rec_name = "mend";
  first.Extension().rec_exec = "mend.sh";
  doc.CreateBox({0, 0}, std::move(first));
  doc.CreateBox({0, 1}, Job("find", "FIND"));
  doc.CreateBox({1, 1}, Job("mail", "tvmailer"));
  doc.CreateBox({2, 1}, Job("alert", "tvalert"));
  doc.CreateBox({3, 1}, Job("svc", "tvsvcctl2"));
  doc.CreateBox({4, 1}, Job("backup", "ca_backup"));
  doc.CreateBox({5, 1}, Job("batch", "cabatch"));
  doc.CreateBox({1, 0}, Job("send", "tvevsend", jobnet::kKindEventSend));
  doc.CreateBox({2, 0}, Job("receive", "tvevwait", jobnet::kKindEventReceive));
  jobnet::BoxRecord code = Job("bycode", "", jobnet::kKindBranch | jobnet::kKindBranchCode);
  code.norvForm = 2;
  code.norvLow = "0";
  code.norvHigh = "3";
  code.codeRadix = 1;
  doc.CreateBox({0, 2}, std::move(code));
  jobnet::BoxRecord env = Job("byenv", "", jobnet::kKindBranch | jobnet::kKindBranchParam);
  env.para = "$MODE$";
  env.dir = "night";
  env.que = "=";
  doc.CreateBox({1, 2}, std::move(env));
  jobnet::BoxRecord file = Job("byfile", "/tmp/flag", jobnet::kKindBranch | jobnet::kKindBranchFile);
  file.outFlags = 1;
  doc.CreateBox({2, 2}, std::move(file));
  doc.CreateBox({0, 3}, Job("", "", jobnet::kKindFrom));
  doc.CreateBox({6, 0}, Job("", "", jobnet::kKindTo));
  doc.CreateBox({6, 1}, Job("after", "after.sh"));
  auto at = [&](int r, int c) { return doc.SlotAt({r, c}); };
  doc.AddLink(at(0, 0), at(0, 1));
  doc.AddLink(at(0, 1), at(0, 2));
  doc.AddLink(at(0, 2), at(0, 3), jobnet::kLinkBitTrue);
  doc.AddLink(at(1, 0), at(1, 1));
  doc.AddLink(at(1, 1), at(1, 2));
  doc.AddLink(at(2, 0), at(2, 1));
  doc.AddLink(at(2, 1), at(2, 2));
  doc.AddLink(at(6, 0), at(6, 1));
}

// One line per box, by cell: kind, texts and links (by the other box's cell).
inline std::set<std::string> Fingerprint(const jobnet::JobNetModel& m) {
  std::set<std::string> out;
  auto cell = [&](jobnet::LinkEntry e) {
    const jobnet::BoxLayout& l = m.at(static_cast<int>(e & jobnet::kLinkIndexMask)).layout;
    return "(" + std::to_string(l.row) + "," + std::to_string(l.column) + ")" +
           std::to_string(e & ~jobnet::kLinkIndexMask);
  };
  for (int i = 0; i < m.boxCount(); ++i) {
    const jobnet::Box& b = m.at(i);
    const jobnet::BoxRecord& r = b.record;
    std::string s = std::to_string(b.layout.row) + "," + std::to_string(b.layout.column) + " " +
                    std::to_string(r.kind) + " " + r.name + "|" + r.exec + "|" + r.para + "|" + r.dir + "|" + r.que +
                    "|" + std::to_string(r.outFlags) + "|" + r.norvLow + "|" + r.norvHigh + "|" +
                    std::to_string(r.errv) + "|" + std::to_string(r.endcond) + "|" +
                    (r.extension ? r.extension->rec_exec : "-") + " cond";
    // Lists are kept in slot order; compare them by cell.
    for (const auto* list : {&r.cond, &r.ref}) {
      std::set<std::string> cells;
      for (auto e : *list) cells.insert(cell(e));
      for (const auto& c : cells) s += " " + c;
      s += list == &r.cond ? " ref" : "";
    }
    out.insert(s);
  }
  return out;
}

}  // namespace designer::testnets
