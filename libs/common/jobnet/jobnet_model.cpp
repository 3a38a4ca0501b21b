/*
 * Keeps a job net consistent while boxes are added, moved, sorted and deleted, and tests whether
 * its links form a net that can run. Links name boxes by slot index, so an operation that changes
 * slots has to rewrite the `cond` and `ref` lists of the whole net. ChangeLink edits both ends of
 * a link together. The searches and counts scan `boxes` in slot order, and the connector searches
 * read the number out of `exec`. CheckDivergeLinks starts with IsJobNetComplete and then follows
 * each branch with CheckBranchPath, crossing from a FROM connector to the TO connector of the same
 * number.
 */
#include "libs/common/jobnet/jobnet_model.h"

#include <algorithm>
#include <cstdlib>

namespace jobnet {

BoxExtension& BoxRecord::Extension() {
  if (!extension) extension = std::make_unique<BoxExtension>();
  return *extension;
}

// The unique_ptr in BoxRecord rules out the implicit copy, hence this field-by-field one. A field
// added to BoxRecord must be added here too, or copies silently carry its default.
BoxRecord CopyRecord(const BoxRecord& r) {
  BoxRecord c;
  c.reserved = r.reserved;
  c.kind = r.kind;
  c.name = r.name;
  c.exec = r.exec;
  c.para = r.para;
  c.dir = r.dir;
  c.que = r.que;
  c.outFlags = r.outFlags;
  c.outfile = r.outfile;
  c.maxtimecode = r.maxtimecode;
  c.maxtime = r.maxtime;
  c.exectype = r.exectype;
  c.endcond = r.endcond;
  c.norvForm = r.norvForm;
  c.codeRadix = r.codeRadix;
  c.norvLow = r.norvLow;
  c.norvHigh = r.norvHigh;
  c.errv = r.errv;
  // Allocates a second extension, so editing the copy's recovery job leaves the source unchanged;
  // a record without one stays without one.
  if (r.extension) c.extension = std::make_unique<BoxExtension>(*r.extension);
  c.cond = r.cond;
  c.ref = r.ref;
  c.iconfilename = r.iconfilename;
  c.icon_id = r.icon_id;
  return c;
}

// Works on the contents of two Box objects, which stay in their slots, whereas SwapSlots exchanges
// the pointers. The link lists are part of the record and travel with it; rewriting the entries
// that name the two slots is the separate kSlotLinks step.
int JobNetModel::MoveBoxSlot(int from, int to, int mode, int parts) {
  if (from < 0 || from >= boxCount() || to < 0 || to >= boxCount()) return 0;
  if (mode != kSlotMove && mode != kSlotExchange) return 0;
  if (from == to) return 1;
  Box& a = at(from);
  Box& b = at(to);
  if (parts & kSlotLayout) std::swap(a.layout, b.layout);
  if (parts & kSlotRecord) {
    if (mode == kSlotMove) {
      b.record.extension.reset();
      b.icon = BoxIcon{};
    }
    std::swap(a.record, b.record);
    std::swap(a.icon, b.icon);
  }
  if (parts & kSlotLinks) {
    auto fix = [from, to, mode](std::vector<LinkEntry>& list) {
      for (auto& e : list) {
        int i = static_cast<int>(e & kLinkIndexMask);
        // The index is replaced while the mark bits are kept. Moving 2 to 5 turns entries for 2
        // into 5 and leaves existing 5s alone; an exchange also turns 5 into 2. The else keeps an
        // entry just rewritten from being turned back.
        if (i == from) e = (e & kLinkMarks) | static_cast<LinkEntry>(to);
        else if (mode == kSlotExchange && i == to) e = (e & kLinkMarks) | static_cast<LinkEntry>(from);
      }
    };
    for (auto& box : boxes) {
      fix(box->record.cond);
      fix(box->record.ref);
    }
  }
  return 1;
}

int JobNetModel::FindCurrentBox(int remembered) const {
  // A remembered slot is accepted on its range alone; its state bits are not looked at.
  if (remembered >= 0 && remembered < boxCount()) return remembered;
  for (int i = 0; i < boxCount(); ++i) {
    if (at(i).layout.state & (kStateDashed | kStateCurrent)) return i;
  }
  return -1;
}

// Parses the leading decimal digits and ignores what follows: "12" and "12a" give 12. Text without
// a number, zero, negative values and anything from 65536 up give 0, which callers treat as no
// number.
int ConnectorNumber(const BoxRecord& r) {
  if (r.exec.empty()) return 0;
  char* end = nullptr;
  long n = std::strtol(r.exec.c_str(), &end, 10);
  return n > 0 && n < 0x10000 ? static_cast<int>(n) : 0;
}

int JobNetModel::AddBox(int row, int column, std::uint32_t kind) {
  auto box = std::make_unique<Box>();
  box->layout.row = row;
  box->layout.column = column;
  box->layout.state = kStatePlaced;
  // Taken before the push, so the box in slot 0 gets number 1. DeleteBox leaves the other numbers
  // as they are; SortBoxes with setNumbers makes them follow the slots again.
  box->layout.boxNo = boxCount() + 1;
  box->record.kind = kind;
  boxes.push_back(std::move(box));
  return boxCount() - 1;
}

void JobNetModel::FreeAllBoxes() { boxes.clear(); }

void JobNetModel::ClearDropMarks() {
  for (auto& b : boxes) b->layout.state &= ~kStateDropMark;
}

int JobNetModel::RenumberLinksAfterRemoval(int removed) {
  auto fix = [removed](std::vector<LinkEntry>& list) {
    for (auto& e : list) {
      // An entry is decremented only when its index is above `removed`, so the index is at least 1
      // and the subtraction cannot borrow from the mark bits.
      if (static_cast<int>(e & kLinkIndexMask) > removed) e -= 1;
    }
  };
  for (auto& b : boxes) {
    fix(b->record.cond);
    fix(b->record.ref);
  }
  return 1;
}

void JobNetModel::DeleteBox(int slot) {
  if (slot < 0 || slot >= boxCount()) return;
  auto drop = [slot](std::vector<LinkEntry>& list) {
    std::erase_if(list, [slot](LinkEntry e) { return static_cast<int>(e & kLinkIndexMask) == slot; });
  };
  // Entries naming the slot must go before the renumbering. With slot 1 deleted, 2 becomes 1, and
  // a leftover 1 would then point at the box that slid down.
  for (auto& b : boxes) {
    drop(b->record.cond);
    drop(b->record.ref);
  }
  boxes.erase(boxes.begin() + slot);
  RenumberLinksAfterRemoval(slot);
}

// Exchanges the owning pointers, so pointers to either Box stay valid and layout, record and icon
// move as one. Afterwards the entries for a and b are exchanged throughout the net, marks kept;
// the order within the lists does not change.
void JobNetModel::SwapSlots(int a, int b) {
  if (a == b) return;
  std::swap(boxes[static_cast<std::size_t>(a)], boxes[static_cast<std::size_t>(b)]);
  auto fix = [a, b](std::vector<LinkEntry>& list) {
    for (auto& e : list) {
      int i = static_cast<int>(e & kLinkIndexMask);
      if (i == a) e = (e & kLinkMarks) | static_cast<LinkEntry>(b);
      else if (i == b) e = (e & kLinkMarks) | static_cast<LinkEntry>(a);
    }
  };
  for (auto& box : boxes) {
    fix(box->record.cond);
    fix(box->record.ref);
  }
}

int JobNetModel::FindBoxAtCell(int row, int column, bool wantNumber) const {
  for (int i = 0; i < boxCount(); ++i) {
    const auto& l = at(i).layout;
    // A box that is merely dashed does not occupy its cell. The result is a 1-based boxNo or a
    // 0-based slot depending on wantNumber, with -1 for no match in both cases.
    if (l.row == row && l.column == column && (l.state & kStatePlacedAny)) return wantNumber ? l.boxNo : i;
  }
  return -1;
}

int JobNetModel::CountBoxesByState(std::uint32_t mask) const {
  int n = 0;
  for (const auto& b : boxes) n += (b->layout.state & mask) ? 1 : 0;
  return n;
}

int JobNetModel::FindNthBoxByState(int n, std::uint32_t mask) const {
  for (int i = 0; i < boxCount(); ++i) {
    // n counts matches from 1, and the && makes it drop only on a matching box. An n of 0
    // therefore finds nothing.
    if ((at(i).layout.state & mask) && --n == 0) return i;
  }
  return -1;
}

int JobNetModel::CountDivergeBoxes() const { return CountBoxesOfKind(kKindBranch); }

int JobNetModel::CountBoxesOfKind(std::uint32_t kind) const {
  int n = 0;
  for (const auto& b : boxes) n += b->record.Kind() == kind ? 1 : 0;
  return n;
}

std::uint32_t JobNetModel::GetConnectorNumberMask(std::uint32_t connectorKind) const {
  std::uint32_t mask = 0;
  for (const auto& b : boxes) {
    if (b->record.Kind() != connectorKind) continue;
    int n = ConnectorNumber(b->record);
    // Numbers 32 apart share a bit: 1 and 33 both set bit 0. Where that matters, search by number
    // with FindConnectorBox instead.
    if (n > 0) mask |= 1u << ((n - 1) % 32);
  }
  return mask;
}

int JobNetModel::FindConnectorBox(std::uint32_t connectorKind, int number) const {
  for (int i = 0; i < boxCount(); ++i) {
    if (at(i).record.Kind() == connectorKind && ConnectorNumber(at(i).record) == number) return i;
  }
  return -1;
}

int JobNetModel::NextFreeConnectorNumber(std::uint32_t connectorKind) const {
  // The lowest number up to the join limit that no connector of the kind
  // carries (0: none free); a join limit above 32 is looked at whole.
  for (int n = 1; n <= limits.maxJoinBox; ++n) {
    if (FindConnectorBox(connectorKind, n) < 0) return n;
  }
  return 0;
}

// Depth-first walk along `ref` with an explicit stack. The start is not marked as seen, so from ==
// to answers whether the box lies on a loop. Connector pairs are not crossed, and `from` must be a
// valid slot.
bool JobNetModel::IsReachable(int from, int to) const {
  std::vector<bool> seen(boxes.size(), false);
  std::vector<int> stack{from};
  while (!stack.empty()) {
    int s = stack.back();
    stack.pop_back();
    for (LinkEntry e : at(s).record.ref) {
      int n = static_cast<int>(e & kLinkIndexMask);
      if (n == to) return true;
      // Marking a box when it is pushed keeps loops from running forever.
      if (n < boxCount() && !seen[static_cast<std::size_t>(n)]) {
        seen[static_cast<std::size_t>(n)] = true;
        stack.push_back(n);
      }
    }
  }
  return false;
}

// Returns 0x10 when a precedes b, 0x20 when b precedes a and 0 when unlinked, plus 0x01
// keep-order, 0x02 true and 0x04 false. A true link from a to b gives 0x12.
int JobNetModel::GetLinkKind(int a, int b) const {
  auto bits = [](LinkEntry e) {
    return ((e & kLinkKeepOrder) ? 0x01 : 0) | ((e & kLinkTrue) ? 0x02 : 0) | ((e & kLinkFalse) ? 0x04 : 0);
  };
  for (LinkEntry e : at(a).record.ref)
    if (static_cast<int>(e & kLinkIndexMask) == b) return 0x10 | bits(e);
  for (LinkEntry e : at(b).record.ref)
    if (static_cast<int>(e & kLinkIndexMask) == a) return 0x20 | bits(e);
  return 0;
}

int JobNetModel::ChangeLink(int a, int b, int operation, int linkBits) {
  if (a < 0 || b < 0 || a >= boxCount() || b >= boxCount() || a == b) return 0;
  const bool keep = (linkBits & kLinkBitKeepOrder) != 0;
  // Without the keep-order bit the columns decide the direction, so callers may name the boxes
  // either way round. With it a stays the predecessor, and the same bit is needed to remove a link
  // that runs right to left.
  if (!keep) {
    if (at(a).layout.column == at(b).layout.column) return 0;
    if (at(b).layout.column < at(a).layout.column) std::swap(a, b);
  }
  auto& pred = at(a).record;
  auto& succ = at(b).record;
  auto index = [](LinkEntry e) { return static_cast<int>(e & kLinkIndexMask); };
  if (operation & kLinkOpAdd) {
    if (!keep) {
      // Looking at the successor's list is enough to spot a duplicate, since a link is entered on
      // both sides.
      for (LinkEntry e : succ.cond)
        if (index(e) == a || index(e) == b) return 0;
    }
    // A full list refuses the add without touching either box.
    if (succ.cond.size() >= kMaxLinks || pred.ref.size() >= kMaxLinks) return 0;
    LinkEntry marks = (keep ? kLinkKeepOrder : 0) | ((linkBits & kLinkBitTrue) ? kLinkTrue : 0) |
                      ((linkBits & kLinkBitFalse) ? kLinkFalse : 0);
    succ.cond.push_back(marks | static_cast<LinkEntry>(a));
    pred.ref.push_back(marks | static_cast<LinkEntry>(b));
  } else if (operation & kLinkOpRemove) {
    auto remove_one = [&](std::vector<LinkEntry>& list, int other) {
      auto it = std::find_if(list.begin(), list.end(), [&](LinkEntry e) { return index(e) == other; });
      if (it != list.end()) list.erase(it);
    };
    // Removing a link that does not exist changes nothing and still returns 1.
    remove_one(succ.cond, a);
    remove_one(pred.ref, b);
  }
  if (operation & kLinkOpSort) {
    auto by_index = [](LinkEntry x, LinkEntry y) { return (x & kLinkIndexMask) < (y & kLinkIndexMask); };
    // Sorting compares the slot index without the marks, which would otherwise dominate as the
    // highest bits.
    std::stable_sort(pred.ref.begin(), pred.ref.end(), by_index);
    std::stable_sort(succ.cond.begin(), succ.cond.end(), by_index);
  }
  return 1;
}

bool JobNetModel::IsJobNetComplete(bool namedTest) const {
  if (!namedTest) {
    // Every connector number in use is used on both sides, whatever the
    // join limit (a 32-bit mask of numbers would mix 1 and 33).
    for (int i = 0; i < boxCount(); ++i) {
      const std::uint32_t kind = at(i).record.Kind();
      if (kind != kKindFrom && kind != kKindTo) continue;
      const int n = ConnectorNumber(at(i).record);
      if (n <= 0) continue;
      const int f = kind == kKindFrom ? i : FindConnectorBox(kKindFrom, n);
      const int t = kind == kKindTo ? i : FindConnectorBox(kKindTo, n);
      if (f < 0 || t < 0) return false;
      // A TO box needs no more than an existing partner here; the tests of the pair run once, from
      // its FROM box.
      if (kind != kKindFrom) continue;
      if (at(f).record.cond.empty() || at(t).record.ref.empty()) return false;
      // If the TO side leads back to its own FROM, the pair would close a loop that plain links do
      // not show.
      if (IsReachable(t, f)) return false;
    }
  }
  if (boxes.empty()) return false;
  bool start = false;
  for (int i = 0; i < boxCount(); ++i) {
    const auto& l = at(i).layout;
    const auto& r = at(i).record;
    if (!(l.state & kStatePlacedAny) || (l.state & kStateDashed)) continue;
    if (namedTest) {
      if (!r.name.empty()) return true;
      continue;
    }
    if (r.name.empty()) return false;
    if ((r.kind & kKindRecoveryRun) && !(r.kind & kKindRecoveryDefined) && r.endcond != 0) return false;
    std::uint32_t k = r.Kind();
    if (k == kKindBranch && (r.cond.size() != 1 || r.ref.empty())) return false;
    // The net needs a place to begin: a job or event box without predecessors. Connectors and
    // branches do not count.
    if ((k == 0 || k == kKindEventSend || k == kKindEventReceive) && r.cond.empty()) start = true;
  }
  return !namedTest && start;
}

// Recursively follows everything behind `slot` and fails as soon as a box has other than one
// predecessor, which is how paths that join again are caught. Boxes reached are marked in
// `visited` for CheckDivergeLinks.
bool JobNetModel::CheckBranchPath(int slot, std::vector<bool>& visited) const {
  for (LinkEntry e : at(slot).record.ref) {
    int s = static_cast<int>(e & kLinkIndexMask);
    if (s >= boxCount()) return false;
    visited[static_cast<std::size_t>(s)] = true;
    if (IsDashed(s)) continue;
    const auto& r = at(s).record;
    if (r.cond.size() != 1) return false;
    if (r.Kind() == kKindBranch) {
      int t = 0, f = 0;
      for (LinkEntry x : r.ref) {
        t += (x & kLinkTrue) ? 1 : 0;
        f += (x & kLinkFalse) ? 1 : 0;
      }
      if (r.ref.empty() || t > 1 || f > 1 || t + f == 0) return false;
    }
    int next = s;
    if (r.Kind() == kKindFrom) {
      // A FROM has its continuation at the TO with the same number, so the walk goes on from that
      // box's successors.
      next = FindConnectorBox(kKindTo, ConnectorNumber(r));
      if (next < 0) return false;
    }
    if (!CheckBranchPath(next, visited)) return false;
  }
  return true;
}

bool JobNetModel::CheckDivergeLinks() const {
  if (!IsJobNetComplete(false)) return false;
  std::vector<bool> visited(boxes.size(), false);
  int limit = std::min(boxCount(), limits.maxBox);
  for (int i = 0; i < limit; ++i) {
    // A branch already reached from an earlier one had its marks tested by CheckBranchPath and is
    // not walked again.
    if (IsDashed(i) || visited[static_cast<std::size_t>(i)]) continue;
    const auto& r = at(i).record;
    if (r.Kind() != kKindBranch) continue;
    if (r.ref.empty()) return false;
    int t = 0, f = 0;
    for (LinkEntry e : r.ref) {
      int s = static_cast<int>(e & kLinkIndexMask);
      int paths = 1;
      if (s < boxCount() && at(s).record.Kind() == kKindFrom) {
        int to = FindConnectorBox(kKindTo, ConnectorNumber(at(s).record));
        // A link into a FROM counts as many paths as its TO has successors. A true link to a pair
        // whose TO has two successors gives t = 2 and fails.
        paths = to >= 0 ? static_cast<int>(at(to).record.ref.size()) : 0;
      }
      if (e & kLinkTrue) t += paths;
      if (e & kLinkFalse) f += paths;
    }
    if (t > 1 || f > 1 || t + f == 0) return false;
    if (!CheckBranchPath(i, visited)) return false;
  }
  return true;
}

int JobNetModel::SortBoxes(int order, bool setNumbers) {
  int n = boxCount();
  for (int i = 0; i < n; ++i) {
    if (IsDashed(i)) {
      // The first dashed placeholder goes to the last slot and n shrinks, which keeps it out of
      // the sort.
      SwapSlots(i, n - 1);
      --n;
      break;
    }
  }
  auto key = [&](int slot) -> long {
    const auto& l = at(slot).layout;
    // Turns the cell into one number: with 32 columns, row 1 column 2 gives 34. Columns must stay
    // below limits.cols, or rows would overlap; order 3 does the same with limits.rows.
    if (order == 2) return static_cast<long>(l.row) * limits.cols + l.column;
    if (order == 3) return static_cast<long>(l.column) * limits.rows + l.row;
    return l.boxNo;
  };
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      // Keys are read afresh for each comparison because SwapSlots changes which box a slot holds.
      // Going through SwapSlots keeps the links correct after each exchange.
      if (key(j) < key(i)) SwapSlots(i, j);
    }
  }
  if (setNumbers) {
    for (int i = 0; i < boxCount(); ++i) at(i).layout.boxNo = i + 1;
  }
  return boxCount();
}

}  // namespace jobnet
