// The channel between the server and its module host tvevmodhost, the
// child process in which a box's module runs (so that a module that does
// not return when told to stop can be ended without the server's heap or
// locks going with it).
//
// A stream socket carries frames: a 32-bit little-endian length L, then L
// bytes: one byte of frame type and its body. Bodies are 32-bit values and
// texts; a text is its 32-bit length and its bytes, the length 0xFFFFFFFF
// standing for an absent (null) text.
//
//   server -> host  'L' load:  text module path, text function name,
//                              value trace switch
//   host -> server  'l' loaded: value 0 or 1 (not loaded), text reason,
//                              value 1 when the module reports its watch
//                              (EMReportsWaitSet), else 0
//   server -> host  'C' call:  value function (kCallEvtWait, kCallActionExec,
//                              kCallCondition), the box item; for a
//                              condition also the line item and the index
//   host -> server  'T' trace: text, one trace entry (the module's logout)
//   host -> server  'W' watch set: no body; the module of the running
//                              EvtWait has set its watch (EMWaitSet)
//   host -> server  'R' return: value result, the box item as the module
//                              left it (its results, result count and
//                              save-at-stop flag are what the server takes)
//   server -> host  'S' stop:  signals the box's stop event in the host
//
// An item is its ALLINFO values and its ITEMDETAIL (texts, values and the
// result slots up to the first empty one); see PutItem.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/tvevserver/module_api.h"

namespace evsrv::wire {

inline constexpr char kLoad = 'L';
inline constexpr char kLoaded = 'l';
inline constexpr char kCall = 'C';
inline constexpr char kTrace = 'T';
inline constexpr char kWaitSet = 'W';
inline constexpr char kReturn = 'R';
inline constexpr char kStop = 'S';

inline constexpr std::uint32_t kCallEvtWait = 0;
inline constexpr std::uint32_t kCallActionExec = 1;
inline constexpr std::uint32_t kCallCondition = 2;

// Largest frame either side takes.
inline constexpr std::uint32_t kMaxFrame = 64u << 20;
inline constexpr std::uint32_t kNullText = 0xFFFFFFFFu;

class Out {
 public:
  explicit Out(char type) : buf_(4, '\0') { buf_.push_back(type); }
  void U32(std::uint32_t v);
  void Text(const char* s);
  void Text(const std::string& s) { Text(s.c_str()); }
  // The whole frame, its length filled in.
  const std::string& Frame();

 private:
  std::string buf_;
};

class In {
 public:
  In(const char* p, std::size_t n) : p_(p), end_(p + n) {}
  std::uint32_t U32();
  // false when absent; *ok_ goes false on a short body.
  bool Text(std::string* s);
  bool ok() const { return ok_; }

 private:
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// Writes a box or line item with its detail.
void PutItem(Out& out, const ALLINFO& item);

// An item read from a frame, with storage for its texts.
struct ItemCopy {
  ALLINFO item{};
  ITEMDETAIL detail{};
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<std::string> results;  // the result slots, in order
};
// Reads an item; result slots become copies in `results` and, when
// fill_results, also blocks from malloc in the detail's slots (the host
// frees them with FreeSlots). false on a damaged body.
bool GetItem(In& in, ItemCopy* copy, bool fill_results);
void FreeSlots(ItemCopy* copy);

// Blocking frame I/O on a stream socket. ReadFrame: false at the end of
// the stream or on a damaged frame.
bool WriteFrame(int fd, const std::string& frame);
bool ReadFrame(int fd, char* type, std::string* body);

}  // namespace evsrv::wire
