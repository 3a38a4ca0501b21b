// BoxBlock: the byte image of a set of boxes with their data, icons and the
// links among them, placed relative to the set's top-left cell. It is the
// designer's clipboard format "TVDSGCLIPFORM_V3" (boxes travel between
// designer windows), its copy and move buffers and the snapshot that undo
// keeps of cut, deleted, pasted and moved boxes.
//
// Little-endian; strings are CP932 with their terminator (an empty string
// is one 0x00 byte). Header (16 bytes): total size (at most 65536), box
// count n, base row, base column. Then n entries, the entry's position
// being the box's index within the block:
//   boxNo, state, column - base, row - base, reserved, kind        6 x 4
//   name, exec, para, dir, que                                     strings
//   outFlags 4, outfile string, maxtimecode 4, maxtime 4
//   exectype 2, zero 2, reservedRetry 12, endcond 4, norvForm 4
//   codeRadix 2, norvLow string, norvHigh string, errv 4
//   recovery flag 4, p 4, p link entries, s 4, s link entries (4 each;
//     bits 0-27 the other box's block index, bits 28-31 kept)
//   recovery part when the flag is set: reserved 4, rec_name, rec_exec,
//     rec_para, rec_dir, rec_que strings, rec_outFlags 4, rec_outfile
//     string, rec_maxtimecode 4, rec_maxtime 4, rec_exectype 2
//   iconfilename string, icon_id 4, display icon 4 (always 0: a picture
//     belongs to the process that made it), bitsLength 4, the bits
// Only links between boxes of the block are kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

inline constexpr const char* kClipboardFormat = "TVDSGCLIPFORM_V3";
inline constexpr std::size_t kBlockHeaderSize = 16;
inline constexpr std::size_t kMaxBlockSize = 65536;

// One box as a block carries it: the layout's row and column relative to
// the block's base, links naming block indexes.
struct BlockBox {
  jobnet::BoxLayout layout;
  jobnet::BoxRecord record;
  jobnet::BoxIcon icon;
};

struct Block {
  int baseRow = 0;
  int baseColumn = 0;
  std::vector<BlockBox> boxes;
};

// Size of a box's text part (the two halves around the icon part) with the
// given numbers of kept links, and of its icon part; a block's size is 16
// plus, per box, both.
std::size_t EstimateBoxBlockSize(const jobnet::Box& box, std::size_t keptCond, std::size_t keptRef);
std::size_t EstimateIconBlockSize(const jobnet::Box& box);

enum class BlockFault { None, TooLarge, BadCount };

// The block of the given slots, based at (baseRow, baseColumn); empty with
// the fault when the count is beyond maxBox or the block beyond 65536 bytes.
// sizeLimit: 65536 for the clipboard and the copy buffers; undo snapshots
// of large deletions may pass it.
std::string BuildBoxBlock(const jobnet::JobNetModel& model, const std::vector<int>& slots, int baseRow, int baseColumn,
                          int maxBox, BlockFault* fault = nullptr, std::size_t sizeLimit = kMaxBlockSize);

// Decodes a block; false for bytes that are no whole block (a size that is
// not the data's, a count beyond maxBox, an entry running past the end, a
// link naming no box of the block).
bool ParseBoxBlock(std::string_view bytes, int maxBox, Block* out, std::size_t sizeLimit = kMaxBlockSize);

}  // namespace designer
