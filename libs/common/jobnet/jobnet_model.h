// The job net as the designer, the engine's tools and the job-net file
// tools hold it: boxes on a grid of rows and columns, joined by links that
// run from a lower column (the predecessor) to a higher one.
//
// Every link is stored twice: in the predecessor's `ref` list naming the
// successor and in the successor's `cond` list naming the predecessor, both
// with the same branch marks. A `LinkEntry` is the other box's slot index in
// bits 0-27, bit 29 the false path "(F)", bit 30 the true path "(T)" and bit
// 31 the keep-order mark.
//
// Character fields hold CP932 text; their widths (terminator included, as
// the file format counts them) are the kWidth* constants below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jobnet {

// BoxLayout::state bits.
inline constexpr std::uint32_t kStateDashed = 0x01;  // placeholder cell, never saved
inline constexpr std::uint32_t kStatePlaced = 0x02;
inline constexpr std::uint32_t kStateCurrent = 0x04;   // selected, the current box
inline constexpr std::uint32_t kStateMarked = 0x08;    // further selection, or off the grid after a read
inline constexpr std::uint32_t kStateDropMark = 0x40;  // just pasted or dropped
inline constexpr std::uint32_t kStatePlacedAny = kStatePlaced | kStateCurrent | kStateMarked;

// BoxRecord::kind bits.
inline constexpr std::uint32_t kKindRecoveryRun = 0x001;
inline constexpr std::uint32_t kKindRecoveryDefined = 0x002;
inline constexpr std::uint32_t kKindEventSend = 0x004;
inline constexpr std::uint32_t kKindEventReceive = 0x008;
inline constexpr std::uint32_t kKindBranch = 0x010;
inline constexpr std::uint32_t kKindBranchCode = 0x020;
inline constexpr std::uint32_t kKindBranchParam = 0x040;
inline constexpr std::uint32_t kKindBranchFile = 0x080;
inline constexpr std::uint32_t kKindFrom = 0x100;
inline constexpr std::uint32_t kKindTo = 0x200;
// kind & kKindMask: 0 job, 0x004, 0x008, 0x010, 0x100 or 0x200.
inline constexpr std::uint32_t kKindMask = 0x31C;

// BoxRecord::outFlags bits (for a file branch outFlags is 1 or 0 instead).
inline constexpr std::uint32_t kOutWatch = 0x01;
inline constexpr std::uint32_t kOutOverwrite = 0x02;
inline constexpr std::uint32_t kOutAppend = 0x04;

// LinkEntry bits.
using LinkEntry = std::uint32_t;
inline constexpr LinkEntry kLinkIndexMask = 0x0FFFFFFF;
inline constexpr LinkEntry kLinkFalse = 1u << 29;
inline constexpr LinkEntry kLinkTrue = 1u << 30;
inline constexpr LinkEntry kLinkKeepOrder = 1u << 31;
inline constexpr LinkEntry kLinkMarks = kLinkFalse | kLinkTrue | kLinkKeepOrder;
inline constexpr std::size_t kMaxLinks = 256;

// ChangeLink operation and link bits.
inline constexpr int kLinkOpAdd = 0x01;
inline constexpr int kLinkOpRemove = 0x02;
inline constexpr int kLinkOpSort = 0x04;
inline constexpr int kLinkBitKeepOrder = 0x01;
inline constexpr int kLinkBitTrue = 0x02;
inline constexpr int kLinkBitFalse = 0x04;

// Field widths, terminator included.
inline constexpr std::size_t kWidthName = 33;
inline constexpr std::size_t kWidthText = 256;  // exec, para, dir, outfile, iconfilename
inline constexpr std::size_t kWidthQueue = 16;
inline constexpr std::size_t kWidthCode = 16;  // norvLow, norvHigh

// BoxRecord::errv values.
inline constexpr std::int32_t kErrContinue = 0;
inline constexpr std::int32_t kErrTerminate = 1;
inline constexpr std::int32_t kErrAllKill = 2;
inline constexpr std::int32_t kErrTerminateRec = 5;
inline constexpr std::int32_t kErrAllKillRec = 6;

struct BoxLayout {
  std::int32_t boxNo = 0;  // as read from the file, 1-based
  std::uint32_t state = 0;
  std::int32_t column = 0;
  std::int32_t row = 0;
};

// The recovery job of a box.
struct BoxExtension {
  std::uint32_t reserved = 0;
  std::string rec_name, rec_exec, rec_para, rec_dir, rec_que;
  std::uint32_t rec_outFlags = 0;
  std::string rec_outfile;
  std::int32_t rec_maxtimecode = 0;
  std::uint32_t rec_maxtime = 0;
  std::uint16_t rec_exectype = 0;
};

struct BoxRecord {
  std::uint32_t reserved = 0;
  std::uint32_t kind = 0;
  std::string name;  // for a connector: its number, as exec
  std::string exec;  // job; connector number; file of a file branch
  std::string para;  // parameters; variable of a parameter branch
  std::string dir;   // working folder; value of a parameter branch
  std::string que;   // queue; "=" for a parameter branch
  std::uint32_t outFlags = 0;
  std::string outfile;
  std::int32_t maxtimecode = 0;
  std::uint32_t maxtime = 0;  // minutes
  std::uint16_t exectype = 0;
  std::int32_t endcond = 0;    // 0 every end is normal, 1 the values decide
  std::int32_t norvForm = 0;   // 0 none, 1 norvLow, 2 norvLow to norvHigh
  std::int32_t codeRadix = 0;  // 1 decimal, 0 hexadecimal
  std::string norvLow, norvHigh;
  std::int32_t errv = 0;
  std::unique_ptr<BoxExtension> extension;
  std::vector<LinkEntry> cond;  // predecessors
  std::vector<LinkEntry> ref;   // successors
  std::string iconfilename;
  std::int32_t icon_id = 0;

  std::uint32_t Kind() const { return kind & kKindMask; }
  BoxExtension& Extension();  // creates it zero-filled when missing
};

// The stored icon of a box: the bits as read from its icon file. The
// picture made from them for drawing belongs to the view.
inline constexpr std::int32_t kIconUnreadable = 0xFFFF;  // bitsLength: the file could not be read
struct BoxIcon {
  std::int32_t bitsLength = 0;  // 0 none, kIconUnreadable, else bits.size()
  std::vector<std::uint8_t> bits;
};

struct Box {
  BoxLayout layout;
  BoxRecord record;
  BoxIcon icon;
};

// A deep copy of a record (its extension included).
BoxRecord CopyRecord(const BoxRecord& r);

// MoveBoxSlot modes and parts.
inline constexpr int kSlotMove = 1;      // the target's record and icon are dropped
inline constexpr int kSlotExchange = 3;  // a plain exchange
inline constexpr int kSlotLayout = 0x01;
inline constexpr int kSlotRecord = 0x02;  // record and icon
inline constexpr int kSlotLinks = 0x04;   // rewrite the links naming the slots

struct JobNetLimits {
  int rows = 20;
  int cols = 32;
  int maxBox = 256;
  int maxDivBox = 32;
  int maxJoinBox = 16;
};

class JobNetModel {
 public:
  JobNetLimits limits;
  std::uint32_t revision = 0;
  int status = 0;  // 1 being created, 2 complete
  std::string version;
  std::string fileName;
  std::string folder;
  std::vector<std::string> environment;  // "NAME = value", in definition order
  // Slot order; each Box stays at one address for its whole life.
  std::vector<std::unique_ptr<Box>> boxes;

  int boxCount() const { return static_cast<int>(boxes.size()); }
  Box& at(int slot) { return *boxes[static_cast<std::size_t>(slot)]; }
  const Box& at(int slot) const { return *boxes[static_cast<std::size_t>(slot)]; }

  // Appends a zero-filled box; returns its slot.
  int AddBox(int row, int column, std::uint32_t kind = 0);
  void FreeAllBoxes();
  void ClearDropMarks();
  // Deletes one box with its links; every index above it drops by one.
  void DeleteBox(int slot);
  int RenumberLinksAfterRemoval(int removed);
  // Exchanges two slots and rewrites the links that name them.
  void SwapSlots(int a, int b);

  // Moves (kSlotMove) or exchanges (kSlotExchange) the parts (kSlot*) of
  // two slots below boxCount; 1 done, 0 a slot or the mode out of range.
  int MoveBoxSlot(int from, int to, int mode, int parts);
  // The remembered slot when given and still a box, else the first box
  // that is dashed or current; -1 when none.
  int FindCurrentBox(int remembered = -1) const;

  int FindBoxAtCell(int row, int column, bool wantNumber = false) const;
  int CountBoxesByState(std::uint32_t mask) const;
  int FindNthBoxByState(int n, std::uint32_t mask) const;
  int CountDivergeBoxes() const;
  int CountBoxesOfKind(std::uint32_t kind) const;
  std::uint32_t GetConnectorNumberMask(std::uint32_t connectorKind) const;
  int FindConnectorBox(std::uint32_t connectorKind, int number) const;
  int NextFreeConnectorNumber(std::uint32_t connectorKind) const;
  bool IsReachable(int from, int to) const;
  int GetLinkKind(int a, int b) const;
  // Operation kLinkOp* bits, link kLinkBit* bits; 1 done, 0 refused.
  int ChangeLink(int a, int b, int operation, int linkBits);
  // With namedTest: whether some placed box has a name. Without: the full
  // completeness test that decides the saved status.
  bool IsJobNetComplete(bool namedTest = false) const;
  bool CheckDivergeLinks() const;
  // order 2 row by row, 3 column by column, other by boxNo; setNumbers
  // renumbers boxNo in slot order afterwards.
  int SortBoxes(int order, bool setNumbers);

 private:
  bool CheckBranchPath(int slot, std::vector<bool>& visited) const;
  bool IsDashed(int slot) const { return (at(slot).layout.state & kStateDashed) != 0; }
};

// Connector number of a connector box (its exec as decimal), 0 when none.
int ConnectorNumber(const BoxRecord& r);

}  // namespace jobnet
