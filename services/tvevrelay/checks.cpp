// The record check of every received event and the forms by size.
#include <cstring>

#include "services/tvevrelay/relay.h"

namespace evrelay {
namespace {

// Yields cap itself when no NUL lies within cap bytes, so callers take a result of cap as "not
// terminated".
std::size_t FieldLength(const char* p, std::size_t cap) {
  const void* z = std::memchr(p, '\0', cap);
  return z == nullptr ? cap : static_cast<std::size_t>(static_cast<const char*>(z) - p);
}

bool IdChar(unsigned char c) {
  return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Looks one byte past max_len to tell a full identifier from an overlong one: with max_len 4,
// "AB12" and a NUL gives 4 and passes, five characters give 5 and fail. An empty identifier
// passes, so callers needing one test for it themselves.
bool ValidEventId(const char* id, std::size_t max_len, bool allow_star) {
  std::size_t n = FieldLength(id, max_len + 1);
  if (n > max_len) return false;
  if (allow_star && n == 1 && id[0] == '*') return true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IdChar(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// The buffer must hold a whole record however little was received, since fields up to caParam are
// read regardless; Route passes a zero-filled one. *why is set only on refusal.
DWORD CheckEventRecvData(char* message, std::size_t received, const char** why) {
  auto* m = reinterpret_cast<common::TV_EVENT_MESSAGE*>(message);
  auto refuse = [&](const char* field) {
    if (why != nullptr) *why = field;
    return common::kEventErrorRefused;
  };
  if (received < common::kEventBasicSize) return refuse("size");
  if (FieldLength(m->caToTavoServer, 16) >= 16) return refuse("caToTavoServer");
  if (FieldLength(m->caToWorkMachine, 16) >= 16) return refuse("caToWorkMachine");
  if (FieldLength(m->caFromTavoServer, 16) >= 16) return refuse("caFromTavoServer");
  if (FieldLength(m->caFromWorkMachine, 16) >= 16) return refuse("caFromWorkMachine");
  if (FieldLength(m->caFromUserName, 41) >= 41) return refuse("caFromUserName");
  std::size_t id = FieldLength(m->caEventID, 5);
  if (id < 1 || id > 4 || !ValidEventId(m->caEventID, 4, false)) return refuse("caEventID");
  if (FieldLength(m->caMessage, 65) >= 65) return refuse("caMessage");
  // An overlong parameter is cut in place, not refused.
  if (FieldLength(m->caParam, common::kEventParamLen) >= common::kEventParamLen) {
    m->caParam[1022] = '\0';
    m->caParam[1023] = '\0';
  }
  return 0;
}

// Tells the form by size alone, the short form's range first, and returns the relay flag from
// where that form keeps it. Route lets *stamped decide whether the duplicate test applies.
DWORD NormalizeForm(common::TV_EVENT_MESSAGE* m, std::size_t received, bool* stamped) {
  char* b = reinterpret_cast<char*>(m);
  DWORD relayed = 0;
  bool sys = false;
  if (received >= 196 && received <= 200) {
    sys = true;
    // The stamp has to be moved out before the memset below wipes it. When its first word is 0
    // nothing is copied, yet the event still counts as stamped.
    if (common::LoadLe16(b + common::kEventShortTimeOffset) != 0) {
      std::memcpy(m->stSendTime, b + common::kEventShortTimeOffset, 16);
      std::memcpy(m->dwSequence, b + common::kEventShortSequenceOffset, 4);
    }
    // The parameter area of a short form holds only its stamp.
    std::memset(m->caParam, 0, common::kEventParamLen);
    m->cZero = 0;
    relayed = common::LoadLe32(m->dwRelayed);
  } else if (received == common::kEventRelayedSize) {
    // This form carries no stamp, so *stamped stays false.
    relayed = common::LoadLe32(b + common::kEventRelayedFlagShortOffset);
    std::memset(b + common::kEventFullSize, 0, common::kEventMessageSize - common::kEventFullSize);
  } else if (received >= common::kEventFullStampedSize) {
    sys = true;
    relayed = common::LoadLe32(m->dwRelayed);
  } else {
    // Basic forms: nothing behind the text fields is taken from the wire.
    relayed = 0;
    // Clears from the last byte received, so a partly sent parameter keeps just what arrived.
    if (received < common::kEventFullSize) {
      std::memset(b + received, 0, common::kEventMessageSize - received);
    }
    std::memset(b + common::kEventFullSize, 0, common::kEventMessageSize - common::kEventFullSize);
  }
  m->cZero = 0;
  if (stamped != nullptr) *stamped = sys;
  return relayed;
}

}  // namespace evrelay
