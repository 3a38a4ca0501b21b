/*
 * Turns menu items and settings into the fields and bytes of the client pipe's requests, and the
 * service's replies into outcomes for the frame. Nothing here sends or waits: PlaceOf tells
 * whether an item is submitted or started locally, and StartBodyOf or LocalCommandOf then makes
 * what that way needs. HandleClientReply reads last_request, own_user and started from the
 * ClientState and writes level, own_user, initial_menu and users, so the state must be up to date
 * before a reply is handled. Numbers in byte blocks are stored lowest byte first, whatever the
 * machine's own order.
 */
#include "gui/tvpanelgui/core/menu_client.h"

#include <algorithm>

#include <cstring>

#include "libs/common/records/fields.h"
#include "platform/text/text.h"

namespace panel {
namespace {

void Put(char* field, std::size_t size, const std::string& s) { platform::CopyCut(field, size, s); }

std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to 32 bits unsigned before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Keeps the low 16 bits: -1 becomes FF FF, which GetMenuSettings reads back as -1.
void Put16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void Put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// Text of at most size bytes at offset at, ended by a zero, the field's end or the body's end,
// whichever comes first. With a body of 90 bytes, at 85 and size 257, at most 5 bytes are looked
// at; a body that ends before the field gives "".
std::string TextAt(const clientpipe::Reply& r, std::size_t at, std::size_t size) {
  if (r.body_len <= at) return {};
  const std::size_t n = std::min(size, r.body_len - at);
  const char* p = reinterpret_cast<const char*>(r.body + at);
  return std::string(p, strnlen(p, n));
}

}  // namespace

clientpipe::Hello PanelHello(const std::string& home_server, const std::string& user, const std::string& computer) {
  clientpipe::Hello h;
  h.version = kPanelVersion;
  h.server = home_server;
  h.user = platform::UpperAscii(user).substr(0, 40);
  h.computer = platform::UpperAscii(computer).substr(0, 15);
  h.tag = kPanelTag;
  return h;
}

// The edit bits are tested first, so a word with both kinds, such as 0x102, gives 1. Bits outside
// both masks grant nothing: 0x400 gives 9.
int PermissionLevel(DWORD word) {
  if (word & 0x110) return 1;
  if (word & 0x003) return 2;
  return 9;
}

RunPlace PlaceOf(const menufile::MenuItem& item, const std::string& computer) {
  const std::string& target = item.queue.empty() ? computer : item.queue;
  if (!platform::EqualsNoCase(target, computer)) return RunPlace::kSubmit;
  return item.watch ? RunPlace::kSubmit : RunPlace::kLocal;
}

// Bit 0 of the flags keeps the output and bit 2 appends. Flags 5 with a file give 4, flags 3
// without one give 1, and flags 2 give 0 whatever the file.
DWORD OutputModeOf(const menufile::MenuItem& item) {
  if ((item.output_flags & 1) == 0) return 0;
  const bool append = (item.output_flags & 4) != 0;
  if (item.output_file.empty()) return append ? 2 : 1;
  return append ? 4 : 3;
}

common::TVLK_START_BODY StartBodyOf(const menufile::MenuItem& item, const std::string& computer) {
  // Zeroed first, so that a field not set below, such as OutputFile in modes 0 to 2, goes out as
  // zeros.
  common::TVLK_START_BODY b{};
  Put(b.QueueName, sizeof b.QueueName, item.queue.empty() ? computer : item.queue);
  b.OutputMode = OutputModeOf(item);
  // A priority of 4, which the item dialog shows as none chosen, is outside 0..3 and goes out as
  // 2.
  b.Priority = static_cast<DWORD>(item.priority < 0 || item.priority > 3 ? 2 : item.priority);
  Put(b.RunFolder, 256, item.folder);
  // At most 32 bytes, never half a double-byte character.
  Put(b.BusinessName, sizeof b.BusinessName, std::string(platform::CutToBytes(item.caption, 32)));
  Put(b.Command, 256, item.program);
  Put(b.Parameters, 256, item.parameters);
  b.TimeLimit = item.time_limit_on ? item.time_limit : 0;
  b.StartMethod = static_cast<common::WORD>(item.start_method);
  b.OptionValue = (item.end_notice & 1) ? 2 : 0;
  if (b.OutputMode == 3 || b.OutputMode == 4) Put(b.OutputFile, 256, item.output_file);
  return b;
}

// Splits in one pass: a quote switches grouping on or off and is itself dropped, even inside a
// word, so x"y z" becomes the one argument xy z. There is no escape for a quote, and one left open
// groups to the end of the text.
LocalCommand LocalCommandOf(const menufile::MenuItem& item) {
  LocalCommand c;
  c.program = item.program;
  const std::string& p = item.parameters;
  std::string arg;
  bool quoted = false, have = false;
  for (char ch : p) {
    if (ch == '"') {
      quoted = !quoted;
      // Set by the quote itself, so that "" gives an empty argument instead of vanishing between
      // the blanks.
      have = true;
    } else if ((ch == ' ' || ch == '\t') && !quoted) {
      if (have) c.args.push_back(arg);
      arg.clear();
      have = false;
    } else {
      arg += ch;
      have = true;
    }
  }
  if (have) c.args.push_back(arg);
  return c;
}

// Writes exactly 40 bytes at b: twelve 16-bit values in bytes 0 to 23, then the four window edges
// as 32-bit values. The order of the list is the format; GetMenuSettings must name the same fields
// in the same order.
void PutMenuSettings(const PanelEnv& e, const Placement& p, unsigned char* b) {
  const int v[] = {e.tool_bar,    e.exe_info, e.status_bar, e.size_tate, e.size_yoko, e.stance_tate,
                   e.stance_yoko, e.title,    e.red,        e.green,     e.blue,      p.show_cmd};
  for (int i = 0; i < 12; ++i) Put16(b + 2 * i, v[i]);
  Put32(b + 24, static_cast<std::uint32_t>(p.left));
  Put32(b + 28, static_cast<std::uint32_t>(p.top));
  Put32(b + 32, static_cast<std::uint32_t>(p.right));
  Put32(b + 36, static_cast<std::uint32_t>(p.bottom));
}

void GetMenuSettings(const unsigned char* b, PanelEnv* e, Placement* p) {
  int* v[] = {&e->tool_bar,    &e->exe_info, &e->status_bar, &e->size_tate, &e->size_yoko, &e->stance_tate,
              &e->stance_yoko, &e->title,    &e->red,        &e->green,     &e->blue,      &p->show_cmd};
  // The step through int16_t brings the sign back: FF FF is read as -1, not 65535.
  for (int i = 0; i < 12; ++i) *v[i] = static_cast<std::int16_t>(Get16(b + 2 * i));
  p->left = static_cast<std::int32_t>(Get32(b + 24));
  p->top = static_cast<std::int32_t>(Get32(b + 28));
  p->right = static_cast<std::int32_t>(Get32(b + 32));
  p->bottom = static_cast<std::int32_t>(Get32(b + 36));
}

// The switch takes the replies known by their record id; the refusals of the hello, the end of the
// link and unknown ids are sorted out after it.
ReplyResult HandleClientReply(ClientState& s, const clientpipe::Reply& r) {
  ReplyResult out;
  const std::int32_t id = static_cast<std::int32_t>(r.id);
  switch (r.id) {
    case common::TVLK_RECID_RSP_NAME:
      s.level = PermissionLevel(static_cast<DWORD>(r.count));
      out.outcome = kHelloAnswered;
      if (s.level != 9) {
        // Set before the menu query goes out, so that its answer is taken as the session's own
        // menu and not as that of a user looked up.
        s.own_user = true;
        out.send_menu_query = true;
      }
      return out;
    case common::TVLK_RECID_RSP_TPNINF: {
      // A body too short for the kind word counts as kind 0. Kind 1 carries settings but no menu
      // path.
      const DWORD kind = r.body_len >= 4 ? Get32(r.body) : 0;
      out.path = kind == 1 ? std::string() : TextAt(r, 85, 257);
      if (s.own_user) {
        // Settings are taken up during start-up alone; once started is set, a later answer changes
        // just the initial menu.
        if (!s.started) {
          // A user the service keeps no settings for gets a block of zeros
          // (no window state is 0): the shipped defaults hold then, not
          // a menu without bars on a black ground.
          const bool stored = (kind == 0 || kind == 1) && r.body_len >= 44 &&
                              std::any_of(r.body + 4, r.body + 44, [](unsigned char b) { return b != 0; });
          if (stored) {
            out.has_settings = true;
            GetMenuSettings(r.body + 4, &out.env, &out.place);
          } else {
            out.no_settings = true;
          }
        }
        s.initial_menu = out.path;
        out.outcome = out.path.empty() ? kNoInitialMenu : kInitialMenuArrived;
      } else {
        out.outcome = out.path.empty() ? kUserNoMenu : kUserMenu;
      }
      return out;
    }
    case kRspUserInf: {
      // Zero-terminated names, one after another; count -1 ends the series.
      // The length word counts the record's header too: what lies behind
      // the part's names is none of them.
      const char* p = reinterpret_cast<const char*>(r.body);
      // A length smaller than the header cannot be used, so the whole body counts then; a length
      // beyond the body is held to what arrived.
      const std::size_t names = r.length >= common::kClientHeaderSize
                                    ? std::min<std::size_t>(r.body_len, r.length - common::kClientHeaderSize)
                                    : r.body_len;
      std::size_t at = 0;
      while (at < names) {
        const std::size_t n = strnlen(p + at, names - at);
        if (n > 0) s.users.emplace_back(p + at, n);
        // Steps over the name and its zero. Two zeros in a row make an empty name, which is
        // skipped, and a last name without a zero ends the loop. Names are added to those already
        // in s.users, which is how the parts join into one list.
        at += n + 1;
      }
      // Tested after the names are read, so names in the closing record count too.
      if (r.count == -1) out.outcome = kUsersDone;
      return out;
    }
    case common::TVLK_RECID_RSP_START:
      out.outcome = kSubmitDone;
      out.accepted = true;
      out.job_no = static_cast<DWORD>(r.count);
      return out;
    case common::TVLK_RECID_RSP_RESULT: {
      const std::int32_t code = r.body_len >= 4 ? static_cast<std::int32_t>(Get32(r.body)) : 0;
      if (code == kLinkFailure) out.link_lost = true;
      // A result record does not say what it answers, so the last request decides. A submission's
      // code not listed here, or a body too short to hold one, shows message 55.
      switch (s.last_request) {
        case common::TVLK_RECID_COM_START:
          out.message = code == kQueueMissing   ? 56
                        : code == kQueueFull    ? 57
                        : code == kQueueClosed  ? 58
                        : code == kQueueNoRight ? 59
                                                : 55;
          out.outcome = kSubmitDone;
          return out;
        case common::TVLK_RECID_COM_TPNTBL:
          out.message = 17;
          out.outcome = kRegisterFailed;
          return out;
        case kComUserInf: out.outcome = kUsersDone; return out;
        case kComTpnETbl: out.outcome = kSettingsStored; return out;
        // Any other request that is refused ends as a query that found no menu.
        default: out.outcome = s.own_user ? kNoInitialMenu : kUserNoMenu; return out;
      }
    }
    case common::TVLK_RECID_RSP_TPNTBL:
      out.message = 402;
      out.outcome = kRegistered;
      return out;
    case kRspTpnETbl: out.outcome = kSettingsStored; return out;
    default: break;
  }
  if (r.id == common::kClientHelloRefused) {
    s.level = r.count == 3 ? 3 : 0;
    out.outcome = kHelloAnswered;
  } else if (r.id == common::kClientVersionRefused) {
    s.level = 7;
    out.outcome = kHelloAnswered;
  } else if (id == -1) {
    // The id 0xFFFFFFFF, read as signed, is -1; the outcome stays kNothing, so the caller has to
    // look at link_lost.
    out.link_lost = true;
  } else {
    out.outcome = s.own_user ? kNoInitialMenu : kUserNoMenu;
  }
  return out;
}

}  // namespace panel
