/*
 * Turns a set of model boxes into one contiguous byte block and back into boxes. BuildBoxBlock
 * first adds up the exact size with the Estimate functions, then writes the bytes through Writer
 * and compares the two. ParseBoxBlock reads the same fields in the same order through Reader, so a
 * field added or moved on one side must change on the other and in the size sums too. Links are
 * renumbered from model slots to block positions on the way out and stay block positions after
 * parsing.
 */
#include "gui/tvdesigner/core/box_block.h"

#include <algorithm>
#include <cstring>

namespace designer {
namespace {

using jobnet::Box;
using jobnet::BoxExtension;
using jobnet::BoxRecord;
using jobnet::LinkEntry;

std::size_t Str(const std::string& s) { return s.size() + 1; }

// The flag announcing this part is counted by EstimateBoxBlockSize, so a box without recovery data
// adds nothing here. With every text empty the part takes 24 bytes: 18 of numbers and six
// terminators.
std::size_t RecoverySize(const BoxRecord& r) {
  if (!r.extension) return 0;
  const BoxExtension& e = *r.extension;
  return 4 + Str(e.rec_name) + Str(e.rec_exec) + Str(e.rec_para) + Str(e.rec_dir) + Str(e.rec_que) + 4 +
         Str(e.rec_outfile) + 4 + 4 + 2;
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}
  // Shifting fixes the byte order whatever the host's is: 0x12345678 goes out as 78 56 34 12.
  void U32(std::uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    out_->append(b, 4);
  }
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void U16(std::uint16_t v) {
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out_->append(b, 2);
  }
  void Str(const std::string& s) {
    // A text never carries a NUL of its own: it ends at the first one.
    out_->append(s.c_str());
    out_->push_back('\0');
  }
  void Bytes(const std::vector<std::uint8_t>& b) { out_->append(reinterpret_cast<const char*>(b.data()), b.size()); }

 private:
  std::string* out_;
};

// Reads fields in sequence from bytes it does not own; they must outlive it. The first failed read
// clears ok_ for good, and later reads return zero or empty without moving, so a caller may read
// many fields and test ok() once.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::uint32_t U32() {
    if (!Need(4)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    pos_ += 4;
    // The top byte is widened before its shift: from 0x80 up it would not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::uint16_t U16() {
    if (!Need(2)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    pos_ += 2;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  // The width counts the terminator, so a text of width - 1 bytes is the longest accepted. The
  // terminator is consumed but not returned.
  std::string Str(std::size_t width) {
    std::size_t end = in_.find('\0', pos_);
    if (!ok_ || end == std::string_view::npos || end - pos_ >= width) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return s;
  }
  void Skip(std::size_t n) {
    if (Need(n)) pos_ += n;
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    if (!Need(n)) return {};
    std::vector<std::uint8_t> b(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return b;
  }

 private:
  // pos_ never passes the end of in_, so the subtraction cannot wrap below zero.
  bool Need(std::size_t n) {
    if (!ok_ || in_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Bits 28-31 of an entry, with the other box's block index.
LinkEntry Reindexed(LinkEntry e, int index) { return (e & ~jobnet::kLinkIndexMask) | static_cast<LinkEntry>(index); }

}  // namespace

// The terms follow the order of the writes in BuildBoxBlock. A box with empty texts, no links and
// no recovery data comes to 91 bytes; its icon part adds at least 8, so a block holding just that
// box is 16 + 91 + 8 = 115 bytes.
std::size_t EstimateBoxBlockSize(const Box& box, std::size_t keptCond, std::size_t keptRef) {
  const BoxRecord& r = box.record;
  return 6 * 4 + Str(r.name) + Str(r.exec) + Str(r.para) + Str(r.dir) + Str(r.que) + 4 + Str(r.outfile) + 4 + 4 + 2 +
         2 + 12 + 4 + 4 + 2 + Str(r.norvLow) + Str(r.norvHigh) + 4 + 4 + 4 + 4 * keptCond + 4 + 4 * keptRef +
         RecoverySize(r) + Str(r.iconfilename) + 4;
}

std::size_t EstimateIconBlockSize(const Box& box) {
  // The display icon and the length, then the bits a block carries.
  return 4 + 4 + box.icon.bits.size();
}

std::string BuildBoxBlock(const jobnet::JobNetModel& model, const std::vector<int>& slots, int baseRow, int baseColumn,
                          int maxBox, BlockFault* fault, std::size_t sizeLimit) {
  // Each failure path goes through here, so the fault is set whenever the result is empty; a
  // caller that passes no fault pointer sees only the empty string.
  auto fail = [fault](BlockFault f) {
    if (fault) *fault = f;
    return std::string();
  };
  if (fault) *fault = BlockFault::None;
  if (static_cast<int>(slots.size()) > maxBox) return fail(BlockFault::BadCount);
  // Maps a model slot to its position in the block, -1 for boxes left out. Slots {5, 2, 9} give
  // index[5] = 0, index[2] = 1 and index[9] = 2.
  std::vector<int> index(static_cast<std::size_t>(model.boxCount()), -1);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] < 0 || slots[i] >= model.boxCount()) return fail(BlockFault::BadCount);
    index[static_cast<std::size_t>(slots[i])] = static_cast<int>(i);
  }
  // Drops links to boxes outside the block and renumbers the others: with slots {5, 2, 9} a link
  // to slot 2 becomes 1 and a link to slot 7 disappears. Both the size sum and the writing use it,
  // so their link counts agree.
  auto kept = [&](const std::vector<LinkEntry>& list) {
    std::vector<LinkEntry> out;
    for (LinkEntry e : list) {
      int other = index[e & jobnet::kLinkIndexMask];
      if (other >= 0) out.push_back(Reindexed(e, other));
    }
    return out;
  };
  std::size_t size = kBlockHeaderSize;
  for (int s : slots) {
    const Box& b = model.at(s);
    size += EstimateBoxBlockSize(b, kept(b.record.cond).size(), kept(b.record.ref).size()) + EstimateIconBlockSize(b);
  }
  // The second test matters when a caller passes a large sizeLimit: the size must still fit the
  // header's 32-bit field.
  if (size > sizeLimit || size > 0xFFFFFFFFu) return fail(BlockFault::TooLarge);
  std::string out;
  out.reserve(size);
  Writer w(&out);
  w.U32(static_cast<std::uint32_t>(size));
  w.U32(static_cast<std::uint32_t>(slots.size()));
  w.I32(baseRow);
  w.I32(baseColumn);
  for (int s : slots) {
    const Box& b = model.at(s);
    const BoxRecord& r = b.record;
    w.I32(b.layout.boxNo);
    w.U32(b.layout.state);
    // Relative to the base, so the block can be placed elsewhere: column 7 with base 5 is stored
    // as 2.
    w.I32(b.layout.column - baseColumn);
    w.I32(b.layout.row - baseRow);
    w.U32(r.reserved);
    w.U32(r.kind);
    w.Str(r.name);
    w.Str(r.exec);
    w.Str(r.para);
    w.Str(r.dir);
    w.Str(r.que);
    w.U32(r.outFlags);
    w.Str(r.outfile);
    w.I32(r.maxtimecode);
    w.U32(r.maxtime);
    w.U16(r.exectype);
    w.U16(0);
    for (int i = 0; i < 3; ++i) w.U32(0);  // reservedRetry
    w.I32(r.endcond);
    w.I32(r.norvForm);
    w.U16(static_cast<std::uint16_t>(r.codeRadix));
    w.Str(r.norvLow);
    w.Str(r.norvHigh);
    w.I32(r.errv);
    w.U32(r.extension ? 1 : 0);
    for (const auto* list : {&r.cond, &r.ref}) {
      std::vector<LinkEntry> k = kept(*list);
      w.U32(static_cast<std::uint32_t>(k.size()));
      for (LinkEntry e : k) w.U32(e);
    }
    if (r.extension) {
      const BoxExtension& e = *r.extension;
      w.U32(e.reserved);
      w.Str(e.rec_name);
      w.Str(e.rec_exec);
      w.Str(e.rec_para);
      w.Str(e.rec_dir);
      w.Str(e.rec_que);
      w.U32(e.rec_outFlags);
      w.Str(e.rec_outfile);
      w.I32(e.rec_maxtimecode);
      w.U32(e.rec_maxtime);
      w.U16(e.rec_exectype);
    }
    w.Str(r.iconfilename);
    w.I32(r.icon_id);
    w.U32(0);  // display icon
    // An unreadable icon file carries no bits: the length says so.
    w.U32(static_cast<std::uint32_t>(b.icon.bits.size()));
    w.Bytes(b.icon.bits);
  }
  if (out.size() != size) return fail(BlockFault::TooLarge);  // the estimate and the bytes must agree
  return out;
}

// Decodes into a local block and hands it over only at the end, so *out is untouched when the
// result is false.
bool ParseBoxBlock(std::string_view bytes, int maxBox, Block* out, std::size_t sizeLimit) {
  Reader rd(bytes);
  std::uint32_t size = rd.U32();
  std::uint32_t count = rd.U32();
  Block b;
  b.baseRow = rd.I32();
  b.baseColumn = rd.I32();
  // The count is checked before the resize below, so a wrong count cannot ask for more than maxBox
  // entries.
  if (!rd.ok() || size != bytes.size() || size > sizeLimit || count > static_cast<std::uint32_t>(maxBox)) {
    return false;
  }
  b.boxes.resize(count);
  for (BlockBox& x : b.boxes) {
    BoxRecord& r = x.record;
    x.layout.boxNo = rd.I32();
    x.layout.state = rd.U32();
    x.layout.column = rd.I32();
    x.layout.row = rd.I32();
    r.reserved = rd.U32();
    r.kind = rd.U32();
    r.name = rd.Str(jobnet::kWidthName);
    r.exec = rd.Str(jobnet::kWidthText);
    r.para = rd.Str(jobnet::kWidthText);
    r.dir = rd.Str(jobnet::kWidthText);
    r.que = rd.Str(jobnet::kWidthQueue);
    r.outFlags = rd.U32();
    r.outfile = rd.Str(jobnet::kWidthText);
    r.maxtimecode = rd.I32();
    r.maxtime = rd.U32();
    r.exectype = rd.U16();
    // The two zero bytes after exectype and the 12 of reservedRetry.
    rd.Skip(2 + 12);
    r.endcond = rd.I32();
    r.norvForm = rd.I32();
    r.codeRadix = rd.U16();
    r.norvLow = rd.Str(jobnet::kWidthCode);
    r.norvHigh = rd.Str(jobnet::kWidthCode);
    r.errv = rd.I32();
    bool recovery = rd.U32() != 0;
    for (auto* list : {&r.cond, &r.ref}) {
      std::uint32_t n = rd.U32();
      if (n > jobnet::kMaxLinks) return false;
      // A list that runs past the end stops at the first failed read instead of adding zeros up to
      // n.
      for (std::uint32_t i = 0; i < n && rd.ok(); ++i) {
        LinkEntry e = rd.U32();
        // Compared with the full count, not the boxes read so far, because a link may name a later
        // box.
        if ((e & jobnet::kLinkIndexMask) >= count) return false;
        list->push_back(e);
      }
    }
    // BuildBoxBlock derives the flag from the presence of an extension, so the record's extension
    // is asked for only when the flag is set.
    if (recovery) {
      BoxExtension& e = r.Extension();
      e.reserved = rd.U32();
      e.rec_name = rd.Str(jobnet::kWidthName);
      e.rec_exec = rd.Str(jobnet::kWidthText);
      e.rec_para = rd.Str(jobnet::kWidthText);
      e.rec_dir = rd.Str(jobnet::kWidthText);
      e.rec_que = rd.Str(jobnet::kWidthQueue);
      e.rec_outFlags = rd.U32();
      e.rec_outfile = rd.Str(jobnet::kWidthText);
      e.rec_maxtimecode = rd.I32();
      e.rec_maxtime = rd.U32();
      e.rec_exectype = rd.U16();
    }
    r.iconfilename = rd.Str(jobnet::kWidthText);
    r.icon_id = rd.I32();
    rd.U32();  // display icon of the process that built it
    std::uint32_t bits = rd.U32();
    if (bits > bytes.size()) return false;
    x.icon.bits = rd.Bytes(bits);
    x.icon.bitsLength = static_cast<std::int32_t>(x.icon.bits.size());
    // One test covers every read of this box, as a failure in Reader persists.
    if (!rd.ok()) return false;
  }
  // Bytes left over after the last box make the block invalid.
  if (rd.pos() != bytes.size()) return false;
  *out = std::move(b);
  return true;
}

}  // namespace designer
