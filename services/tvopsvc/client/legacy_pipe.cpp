/*
 * Translates fixed-size records of the old API into current requests and turns the answers back
 * into old reply records. HandleLegacyRecord finds the id in kTable, checks whom the peer may act
 * for and has BuildData lay out the request data. It then either copies the answer of a single
 * Transaction into one reply or, for the ids in Streamed, reads the whole answer from an open
 * connection before Stream cuts it into records. Both ways reply through one Replies object, which
 * holds the record being filled. TvapiManager feeds in the records from the pipe, with serial_
 * deciding whether they may overlap.
 */
#include "services/tvopsvc/client/legacy_pipe.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libs/common/records/api_headers.h"
#include "platform/error/error.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"

namespace opsvc::client {

namespace tverr = common::tverr;

namespace {

constexpr DWORD kWaitJob = 0x2;
// Upper limit of the answer bytes copied to offset 8 of the reply for 0x02, 0x03 and 0x71; 8 +
// 1428 = 1436 stays inside the 4096-byte record.
constexpr std::size_t kJobLogRecord = 1428;

// One old request: where its user (and server) name stand, the current
// request it becomes and its reply id.
struct OldRequest {
  DWORD old_id;
  // Up to 41 bytes from here are taken as the claimed user for the rights check, so a wrong offset
  // would check the wrong name.
  std::size_t user_at;
  // Offset 0 can stand for "none" because the record's id is there. Where a record has a server
  // name it mostly follows the 41-byte user field, as in 4 + 41 = 45; 0x0A has the server first,
  // at 16.
  std::size_t server_at;  // 0: the configured server
  DWORD request;
  DWORD reply;
};

// Several old ids share a current request (0x01, 0x31 and 0x64 all become 0x20001) or a reply id
// (0x51, 0x52 and 0x54 all answer 0x154). The code below therefore switches on the old id, not on
// the request.
constexpr OldRequest kTable[] = {
    {0x01, 596, 0, 0x20001, 0x101},     {0x31, 596, 0, 0x20001, 0x131},     {0x64, 596, 0, 0x20001, 0x131},
    {0x70, 596, 0, 0x70051, 0x170},     {0x02, 12, 0, 0x20002, 0x102},      {0x03, 16, 0, 0x20003, 0x103},
    {0x71, 16, 0, 0x70052, 0x171},      {0x04, 16, 0, 0x20004, 0x104},      {0x05, 16, 0, 0x20005, 0x105},
    {0x0A, 32, 16, 0x20009, 0x10A},     {0x3B, 12, 0, 0x3000B, 0x13B},      {0x41, 16, 0, 0x4000C, 0x141},
    {0x51, 16, 0, 0x4000C, 0x154},      {0x52, 16, 0, 0x4000C, 0x154},      {0x54, 16, 0, 0x4000C, 0x154},
    {0x42, 20, 0, 0x6002B, 0x142},      {0x53, 518, 559, 0x50010, 0x153},   {0x55, 4, 45, 0x50012, 0x155},
    {0x56, 8, 49, 0x50013, 0x156},      {0x57, 4, 45, 0x50014, 0x157},      {0x58, 1612, 1653, 0x50015, 0x158},
    {0x65, 4, 45, 0x70014, 0x165},      {0x66, 1136, 1177, 0x70015, 0x166}, {0x67, 4, 45, 0x70016, 0x167},
    {0x68, 12, 53, 0x70017, 0x168},     {0x69, 56, 97, 0x70018, 0x169},     {0x59, 4, 45, 0x50016, 0x159},
    {0x5A, 16, 57, 0x50017, 0x15A},     {0x5B, 65, 0, 0x6002B, 0x15B},      {0x5C, 32, 73, 0x50019, 0x15C},
    {0x5D, 20, 61, 0x5001A, 0x15D},     {0x5E, 28, 69, 0x5001B, 0x15E},     {0x5F, 20, 61, 0x5001C, 0x15F},
    {0x60, 28, 69, 0x5001D, 0x160},     {0x61, 3448, 3489, 0x5001E, 0x161}, {0x62, 20, 61, 0x5001F, 0x162},
    {0x63, 3448, 3489, 0x50020, 0x163},
};

// The old record, read within its bounds.
class Record {
 public:
  // Keeps the pointer without copying, so the buffer must outlive the Record.
  Record(const unsigned char* p, DWORD n) : p_(p), n_(n) {}
  // A value that does not lie wholly inside the record reads as 0, so a short record acts as if
  // padded with zeros.
  DWORD U32(std::size_t at) const {
    DWORD v = 0;
    if (at + 4 <= n_) std::memcpy(&v, p_ + at, 4);
    return v;
  }
  // The text of a field of width bytes, up to its first NUL.
  std::string Text(std::size_t at, std::size_t width) const {
    if (at >= n_) return {};
    // Cutting the width to what is left keeps memchr inside the record; a field without a NUL is
    // then taken at its full remaining width.
    width = std::min<std::size_t>(width, n_ - at);
    const void* end = std::memchr(p_ + at, 0, width);
    std::size_t len = end ? static_cast<const unsigned char*>(end) - (p_ + at) : width;
    return std::string(reinterpret_cast<const char*>(p_ + at), len);
  }
  // Copies width bytes of a text field (its last byte left 0).
  void Field(std::size_t at, std::size_t width, unsigned char* out, std::size_t out_width) const {
    // At most out_width - 1 characters are copied and no NUL is written, so the target must
    // already be zero. A 16-byte field into 16 bytes keeps 15 characters; into 17 it keeps all 16.
    std::string t = Text(at, std::min(width, out_width - 1));
    std::memcpy(out, t.data(), t.size());
  }
  // Copies what the record still holds of the n bytes and leaves the rest of out as it was, which
  // is zero for the buffer HandleLegacyRecord passes in.
  void Bytes(std::size_t at, std::size_t n, unsigned char* out) const {
    if (at < n_) std::memcpy(out, p_ + at, std::min<std::size_t>(n, n_ - at));
  }

 private:
  const unsigned char* p_;
  DWORD n_;
};

void Put32(unsigned char* p, DWORD v) { std::memcpy(p, &v, 4); }
// Goes through memcpy because the position may be unaligned: in a log stream, a 4-byte marker and
// an entry of 7 bytes put the next marker at offset 11.
DWORD Get32(const unsigned char* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

// Fills the current request's data from the old record; its size.
DWORD BuildData(const OldRequest& t, const Record& r, char nqs, unsigned char* d) {
  // Relies on d being zero on entry: gaps such as bytes 12 to 15 of the 0x41 layout and the ends
  // of the text fields are not written here, yet they are sent as part of the returned size.
  switch (t.old_id) {
    case 0x01:
    case 0x31:
    case 0x64:
    // The block runs from 4 to 3136 and so takes in the user name at 596, which is sent on as it
    // stands in the record.
    case 0x70: r.Bytes(4, 3132, d); return 3132;
    case 0x02:
      Put32(d, r.U32(4));
      Put32(d + 4, r.U32(8));
      return 8;
    case 0x03:
    case 0x71: Put32(d, r.U32(4)); return 4;
    case 0x04:
      Put32(d, r.U32(4));
      Put32(d + 4, r.U32(8));
      Put32(d + 8, r.U32(76));
      return 12;
    case 0x05:
      Put32(d, r.U32(4));
      Put32(d + 4, r.U32(12));
      Put32(d + 8, 30000);
      return 12;
    case 0x3B:
      Put32(d, r.U32(4));
      r.Field(69, 16, d + 4, 17);
      return 21;
    case 0x41:
    case 0x51:
    case 0x52:
    case 0x54: {
      Put32(d, r.U32(4));
      Put32(d + 4, r.U32(8));
      Put32(d + 8, r.U32(12));
      // The four ids share request 0x4000C, so this number is what tells the server which of them
      // was asked; 0x41 gives 0.
      DWORD kind = t.old_id == 0x51 ? 2 : t.old_id == 0x52 ? 3 : t.old_id == 0x54 ? 1 : 0;
      Put32(d + 16, kind);
      Put32(d + 20, 1);
      return 28;
    }
    case 0x42:
    case 0x5B: {
      // 0x5B has its asked rights bits at 4, which moves the server and user fields up by four
      // bytes, to 8 and 24 instead of 4 and 20. The bits themselves are not sent; they are
      // compared when the answer comes back.
      const std::size_t base = t.old_id == 0x42 ? 4 : 8;
      Put32(d, t.old_id == 0x42 ? 17 : 1);
      r.Field(base, 16, d + 4, 16);
      r.Field(base + 16, 41, d + 20, 41);
      return 80;
    }
    case 0x53:
      // Two adjoining 257-byte texts, 4 to 260 and 261 to 517, end just before the user name at
      // 518.
      r.Field(4, 257, d, 257);
      r.Field(261, 257, d + 257, 257);
      return 514;
    case 0x58: r.Bytes(4, 1608, d); return 1608;
    case 0x66: r.Bytes(4, 1132, d); return 1132;
    case 0x68: r.Bytes(4, 8, d); return 8;
    case 0x69: r.Bytes(8, 48, d); return 48;
    case 0x5A: r.Bytes(4, 12, d); return 12;
    case 0x5C:
      Put32(d, r.U32(4));
      Put32(d + 4, r.U32(8));
      r.Field(12, 16, d + 8, 16);
      Put32(d + 24, r.U32(28));
      return 28;
    case 0x5D:
    case 0x5F:
    case 0x62: r.Field(4, 16, d, 17); return 17;
    case 0x5E:
    case 0x60: {
      r.Field(4, 16, d, 16);
      r.Field(4, 16, d + 16, 16);
      // The connector is searched in all 16 bytes of the name, though the two copies above keep at
      // most 15 characters. With '@' as connector, "q@host" gives 2 and "host" gives 1.
      std::string name = r.Text(4, 16);
      Put32(d + 32, name.find(nqs) != std::string::npos ? 2 : 1);
      Put32(d + 36, r.U32(24));
      return 48;
    }
    case 0x61:
    case 0x63: {
      // The old record has room for 200 machine names.
      DWORD m = std::min<DWORD>(r.U32(20) & 0xFFFF, 200);
      // The fixed part is 80 bytes and the names follow it at 17 bytes each, so the full 200 names
      // make 80 + 3400 = 3480 bytes.
      std::uint16_t fixed = 80, count = static_cast<std::uint16_t>(m);
      std::memcpy(d, &fixed, 2);
      std::memcpy(d + 2, &count, 2);
      r.Field(3424, 16, d + 4, 16);
      Put32(d + 20, r.U32(4));
      Put32(d + 24, r.U32(8));
      Put32(d + 28, r.U32(12));
      Put32(d + 52, r.U32(16));
      Put32(d + 56, r.U32(3440));
      Put32(d + 60, r.U32(3444));
      // Names start at 24 in the old record; 24 + 17 * 200 = 3424 is where the next field begins,
      // so the cap on m keeps this loop off the fields behind the names.
      for (DWORD i = 0; i < m; ++i) r.Field(24 + 17 * i, 17, d + 80 + 17 * i, 17);
      return 80 + 17 * m;
    }
    case 0x56: Put32(d, r.U32(4)); return 4;
    default: return 0;  // no data
  }
}

// Ids answered from an open connection through Stream; the others get one reply record from a
// single Transaction. An id added here also needs its own case in Stream, or it is parsed as a
// job-log stream.
bool Streamed(DWORD old_id) {
  switch (old_id) {
    case 0x05:
    case 0x41:
    case 0x51:
    case 0x52:
    case 0x54:
    case 0x55:
    case 0x56:
    case 0x5D: return true;
    default: return false;
  }
}

// The reply records of one request.
class Replies {
 public:
  // Holds write by reference, so the function must outlive this object. Reset puts the reply id in
  // place before the first record is filled.
  Replies(DWORD id, const std::function<void(const unsigned char*)>& write) : id_(id), write_(write) { Reset(); }
  unsigned char* rec() { return rec_; }
  // Clears the record but not at_ and count_; Entry sets those back itself when it starts a new
  // record.
  void Reset() {
    std::memset(rec_, 0, sizeof rec_);
    Put32(rec_, id_);
  }
  void Final(DWORD error) {
    Put32(rec_ + 4, error);
    write_(rec_);
  }
  // Streamed entries: more flag at 8, count at 12, entries from 16.
  void Entry(const unsigned char* p, std::size_t n, std::size_t fits) {
    // A record that cannot take fits more bytes goes out with the more flag set, and the entry
    // opens a new one. With entries of 200 bytes, 20 end at 16 + 4000 = 4016 and the 21st would
    // reach 4216, past 4096. fits may exceed n, and only n bytes are used up.
    if (at_ + fits > kLegacyRecordSize) {
      Put32(rec_ + 8, 1);
      Put32(rec_ + 12, count_);
      write_(rec_);
      Reset();
      at_ = 16;
      count_ = 0;
    }
    std::memcpy(rec_ + at_, p, n);
    at_ += n;
    ++count_;
  }
  // Runs even when no entry came, so the client still gets a closing record with more flag 0 and
  // count 0.
  void EndEntries(DWORD error) {
    Put32(rec_ + 8, 0);
    Put32(rec_ + 12, count_);
    Final(error);
  }

 private:
  DWORD id_;
  const std::function<void(const unsigned char*)>& write_;
  unsigned char rec_[kLegacyRecordSize];
  std::size_t at_ = 16;
  DWORD count_ = 0;
};

// Prefers the error the server put in its response header to the general communication error, so
// the client learns the actual cause.
DWORD ExchangeError(api::TvapiClient& c, DWORD e) {
  if (e == tverr::kCommunication && c.response.Error != 0) return c.response.Error;
  return e;
}

// Longest answer of an enumeration taken in.
constexpr DWORD kMaxStreamed = 64u << 20;

// One exchange on the open connection whose answer may be larger than the
// client's buffer: its data is read in pieces into out.
// The answer whose header has been read: its error, or its announced data
// read in pieces into out.
DWORD ReadAnnounced(api::TvapiClient& c, std::vector<unsigned char>* out) {
  if (c.response.Error != 0) {
    DWORD e = c.response.Error;
    // Error data too large for c.data is not read; the connection is closed, since the unread
    // bytes would otherwise stand before the next answer.
    if (c.response.DataSize <= sizeof c.data) c.RecvResponseData(0);
    else c.Close();
    return e;
  }
  // Checked before the resize, so an announced size above 64 MiB costs no memory.
  if (c.response.DataSize > kMaxStreamed) {
    c.Close();
    return tverr::kCommunication;
  }
  out->resize(c.response.DataSize);
  // Each round takes at most one buffer of c.data and copies it out before the next receive reuses
  // that buffer.
  for (DWORD at = 0; at < out->size();) {
    DWORD n = std::min<DWORD>(static_cast<DWORD>(out->size()) - at, sizeof c.data);
    if (c.RecvResponseData(n) != 0) return tverr::kCommunication;
    std::memcpy(out->data() + at, c.data, n);
    at += n;
  }
  return 0;
}

// Leaves the connection with the whole answer taken off it on success, which lets Stream send a
// further request on the same client.
DWORD ExchangeAll(api::TvapiClient& c, std::vector<unsigned char>* out) {
  out->clear();
  if (c.SendRequest() != 0 || c.RecvResponseHeader() != 0) return tverr::kCommunication;
  return ReadAnnounced(c, out);
}

// The job-log family answers with a header announcing no data and then a
// stream: u32 marker, u16 length and the rest of the entry, until a marker
// of 0. The stream is taken in whole (the marker, length and entry of
// each, the final 0), as ExchangeAll would take an announced answer.
DWORD ExchangeLogStream(api::TvapiClient& c, std::vector<unsigned char>* out) {
  out->clear();
  if (c.SendRequest() != 0 || c.RecvResponseHeader() != 0) return tverr::kCommunication;
  // An error, or an answer of announced size: read as ExchangeAll does.
  if (c.response.Error != 0 || c.response.DataSize != 0) return ReadAnnounced(c, out);
  auto take = [&](DWORD n) -> bool {
    // The limits are tested before the receive, so a piece larger than c.data or one that would
    // push the total over kMaxStreamed is not asked for.
    if (n > sizeof c.data || out->size() + n > kMaxStreamed || c.RecvResponseData(n) != 0) return false;
    out->insert(out->end(), c.data, c.data + n);
    return true;
  };
  for (;;) {
    if (!take(4)) return tverr::kCommunication;
    // The final 0 stays in out, where the loop in Stream uses it as its stop.
    if (Get32(out->data() + out->size() - 4) == 0) return 0;
    if (!take(2)) return tverr::kCommunication;
    std::uint16_t len;
    std::memcpy(&len, out->data() + out->size() - 2, 2);
    // The length counts its own two bytes: for 200, another 198 are read, and marker and entry add
    // 204 bytes to out. Below 2, len - 2u would wrap to a huge number.
    if (len < 2 || !take(len - 2u)) return tverr::kCommunication;
  }
}

// The streamed answers, from the whole response data.
DWORD Stream(const OldRequest& t, api::TvapiClient& c, const std::vector<unsigned char>& all, Replies& out) {
  const unsigned char* d = all.data();
  const DWORD size = static_cast<DWORD>(all.size());
  // Takes the smaller of the announced count and the entries that fit behind it, so a short answer
  // is not read past its end. A count of 10 in an answer of 4 + 3 * 48 bytes gives 3.
  auto count_of = [&](std::size_t entry) -> DWORD {
    if (size < 4) return 0;
    return std::min<DWORD>(Get32(d), static_cast<DWORD>((size - 4) / entry));
  };
  switch (t.old_id) {
    case 0x05: {
      DWORD n = count_of(4);
      unsigned char* rec = out.rec();
      DWORD in = 0;
      for (DWORD i = 0; i < n; ++i) {
        // Tested before an entry is stored, so exactly 1000 children give one record with the flag
        // at 0, not an empty one after it. The numbers fill 12 to 4011, right up to the flag at
        // 4012.
        if (in == 1000) {
          Put32(rec + 8, in);
          Put32(rec + 4012, 1);
          out.Final(0);
          out.Reset();
          rec = out.rec();
          in = 0;
        }
        std::memcpy(rec + 12 + 4 * in, d + 4 + 4 * i, 4);
        ++in;
      }
      Put32(rec + 8, in);
      Put32(rec + 4012, 0);
      out.Final(0);
      return 0;
    }
    case 0x55: {
      DWORD n = count_of(48);
      for (DWORD i = 0; i < n; ++i) {
        const unsigned char* m = d + 4 + 48 * i;
        unsigned char e[28] = {};
        // Copies 15 bytes so that byte 15 stays 0 and ends the name. The old entry is 28 bytes
        // against 48 in the answer, but Entry is asked for room for 48, which gives 145 entries to
        // a record.
        std::memcpy(e, m, 15);
        std::memcpy(e + 16, m + 36, 12);
        out.Entry(e, sizeof e, 48);
      }
      break;
    }
    case 0x5D: {
      DWORD n = count_of(17);
      for (DWORD i = 0; i < n; ++i) {
        unsigned char e[16] = {};
        std::memcpy(e, d + 4 + 17 * i, 15);
        out.Entry(e, sizeof e, 48);
      }
      break;
    }
    case 0x56: {
      DWORD n = count_of(80);
      std::vector<unsigned char> queues(d + 4, d + 4 + 80 * n);
      for (DWORD i = 0; i < n; ++i) {
        const unsigned char* q = queues.data() + 80 * i;
        std::vector<unsigned char> w(1700, 0);
        std::uint16_t tag = 100, m = 0;
        std::memcpy(w.data(), &tag, 2);
        std::memcpy(w.data() + 2, q + 4, 16);
        // Ends the name copied to 2 at 15 characters, whatever its sixteenth byte was.
        w[17] = 0;
        std::memcpy(w.data() + 20, q + 20, 60);
        std::memcpy(&m, q + 2, 2);
        // A working entry holds at most 101 related machines.
        DWORD names = std::min<DWORD>(m, 101);
        unsigned char qn[17] = {};
        std::memcpy(qn, q + 4, 16);
        // Asks for the machines of this queue on the same connection, which works because the
        // queue list has been read completely; the answer goes into rel and leaves that list
        // alone.
        c.SetRequest(0x5001A, qn, sizeof qn);
        std::vector<unsigned char> rel;
        DWORD e = ExchangeAll(c, &rel);
        if (e != 0) return e;
        DWORD got = rel.size() >= 4 ? std::min<DWORD>(Get32(rel.data()), static_cast<DWORD>((rel.size() - 4) / 17)) : 0;
        // Takes the least of the queue's own number, the cap of 101 and what the answer really
        // holds. At 101 the entry is 84 + 16 * 101 = 1700 bytes, the full size of w.
        names = std::min(names, got);
        Put32(w.data() + 80, names);
        for (DWORD k = 0; k < names; ++k) std::memcpy(w.data() + 84 + 16 * k, rel.data() + 4 + 17 * k, 15);
        const std::size_t len = 84 + 16 * names;
        out.Entry(w.data(), len, len + 1);
      }
      break;
    }
    default: {  // ENUMLOG family: u32 marker, then u16 length L and L - 2 bytes
      std::size_t at = 0;
      while (at + 4 <= size && Get32(d + at) != 0) {
        at += 4;
        if (at + 2 > size) break;
        std::uint16_t len;
        std::memcpy(&len, d + at, 2);
        // An entry has to fit an empty record: 4096 - 16 = 4080 bytes at most. Otherwise parsing
        // ends here and the entries already taken are still sent.
        if (len < 2 || at + len > size || len > kLegacyRecordSize - 16) break;
        out.Entry(d + at, len, len);
        at += len;
      }
      break;
    }
  }
  out.EndEntries(0);
  return 0;
}

}  // namespace

bool HandleLegacyRecord(const LegacyPipeOptions& o, const unsigned char* record, DWORD size,
                        const std::string& peer_user, bool peer_service,
                        const std::function<void(const unsigned char*)>& write) {
  Record r(record, size);
  const DWORD id = r.U32(0);
  const OldRequest* t = nullptr;
  for (const OldRequest& e : kTable)
    if (e.old_id == id) t = &e;
  // Decided before a Replies object exists, so an unknown id, or a record too short to hold one,
  // causes no write at all.
  if (t == nullptr) return false;
  Replies out(t->reply, write);

  // The pipe's peer asks; only the service account may act for another.
  std::string claimed = r.Text(t->user_at, 41);
  if (!MayActFor(PipeCaller{peer_user, "", peer_service}, claimed)) {
    if (o.log)
      o.log("[TvapiManager] request " + std::to_string(id) + " for user " + claimed + " refused: the pipe's peer is " +
            peer_user);
    out.Final(tverr::kRightsCheckFailed);
    return true;
  }
  // A plain peer is logged on under the pipe's own name for it, not the spelling in the record:
  // peer "nobody" claiming "NOBODY" goes on as "nobody".
  const std::string user = peer_service && !claimed.empty() ? claimed : peer_user;
  std::string server = t->server_at != 0 ? r.Text(t->server_at, 16) : std::string();
  if (server.empty()) server = o.configured_server.empty() ? "." : o.configured_server;

  api::TvapiClient c(o.api);
  c.SetIdentity(server, user, "", "tavoAPI", "");
  std::vector<unsigned char> body(common::kTvapiDataBufferSize, 0);
  DWORD n = BuildData(*t, r, o.nqs_connector, body.data());
  c.SetRequest(t->request, body.data(), n);

  if (Streamed(id)) {
    DWORD e = c.Open(o.api_target);
    std::vector<unsigned char> all;
    const bool log_family = id == 0x41 || id == 0x51 || id == 0x52 || id == 0x54;
    // The job-log ids need their own reader, because their header may announce no data while a
    // stream follows.
    if (e == 0) e = log_family ? ExchangeLogStream(c, &all) : ExchangeAll(c, &all);
    if (e != 0) {
      out.Final(e);
      c.Logoff();
      return true;
    }
    e = Stream(*t, c, all, out);
    if (e != 0) {
      // Drops the entries gathered but not yet sent, so the error goes out in a clean record.
      // Records written earlier have already reached the client, which learns of the failure from
      // this last one.
      out.Reset();
      out.Final(e);
    }
    c.Logoff();
    return true;
  }

  DWORD e = ExchangeError(c, c.Transaction(o.api_target));
  unsigned char* rec = out.rec();
  const DWORD got = std::min<DWORD>(c.response.DataSize, common::kTvapiDataBufferSize);
  // Limited by what the server sent as well as by want; bytes that did not come stay 0 in the
  // reply.
  auto copy = [&](std::size_t want) { std::memcpy(rec + 8, c.data, std::min<std::size_t>(want, got)); };
  if (e == 0) {
    switch (id) {
      case 0x01:
      case 0x31:
      case 0x64:
      case 0x70:
      case 0x0A: copy(4); break;
      case 0x02:
      case 0x03:
      case 0x71: copy(kJobLogRecord); break;
      case 0x57: copy(1608); break;
      case 0x65: copy(1132); break;
      case 0x67: copy(8); break;
      case 0x59: copy(12); break;
      case 0x42:
        if (got >= 8) {
          std::memcpy(rec + 8, c.data + 4, 4);
          std::memcpy(rec + 12, c.data + 8, std::min<DWORD>(got - 8, 260));
        }
        break;
      case 0x5B: {
        // The comparison is made here, as the request did not carry the asked bits. Rights 0x1
        // against asked 0x3 give 0x1, not 0x3, so the answer is 0; an answer shorter than 8 bytes
        // counts as no rights.
        DWORD want = r.U32(4), rights = got >= 8 ? Get32(c.data + 4) : 0;
        Put32(rec + 8, (rights & want) == want ? 1 : 0);
        break;
      }
      case 0x3B: {
        // The answer is the detail's length and the detail; the older
        // detail lacks the 4 bytes at 116 and has 98..103 zero.
        const unsigned char* detail = c.data + 4;
        DWORD s = got >= 4 ? std::min<DWORD>(Get32(c.data), got - 4) : 0;
        // The lower bound keeps s - 120 from wrapping, the upper one keeps the detail inside the
        // record behind its 12-byte head. For s = 200 the reply states 196 and the last copy moves
        // 80 bytes from 120 down to 116.
        if (s >= 120 && s - 4 <= kLegacyRecordSize - 12) {
          Put32(rec + 8, s - 4);
          std::memcpy(rec + 12, detail, 98);
          std::memcpy(rec + 12 + 104, detail + 104, 12);
          std::memcpy(rec + 12 + 116, detail + 120, s - 120);
        }
        break;
      }
      default: break;
    }
  }
  out.Final(e);
  return true;
}

TvapiManager::TvapiManager(LegacyPipeOptions options) : options_(std::move(options)) {}
// Stops here, not just in the base, while options_, serial_ and the overrides the serving threads
// use still exist.
TvapiManager::~TvapiManager() { Stop(); }

DWORD TvapiManager::Start() {
  std::string failed;
  DWORD e = StartServing({LocalPipeName(options_.pipe_name)}, ClientServingRules(options_.limits, kLegacyRecordSize),
                         &failed);
  if (e != 0 && !failed.empty()) Log("pipe " + ShortPipeName(failed) + " cannot be made: " + std::to_string(e));
  return e;
}

void TvapiManager::Log(const std::string& line) const {
  if (options_.log) options_.log("[TvapiManager] " + line);
}

void TvapiManager::OnRefusedOn(const std::string& name, const std::string& who) {
  Log("too many connections of " + who + " on " + ShortPipeName(name) + ": refused");
}

void TvapiManager::OnNoWorker(const std::string& name) { Log("no thread for a client of " + ShortPipeName(name)); }

// Every client's record is read on its own thread, within the idle limit,
// so a client that connects and says nothing holds nobody else up. With
// TvapiMulti the records are then served side by side; without it one
// after the other, WAITJOB beside them so that a long wait does not hold
// the other clients.
void TvapiManager::ServeConnection(PipeConnection& c) {
  std::vector<unsigned char> record(kLegacyRecordSize, 0);
  DWORD read = 0;
  DWORD e = c.ReadNext(record.data(), kLegacyRecordSize, &read);
  if (e != 0) {
    if (e == platform::ERROR_SEM_TIMEOUT && options_.log)
      options_.log("[TvapiManager] no record from " + c.caller.user + " within " + std::to_string(c.idle_ms) +
                   " ms: closed");
    return;
  }
  DWORD id = 0;
  std::memcpy(&id, record.data(), 4);
  // Left unlocked until the record has been read, so a slow sender does not hold the mutex. Once
  // taken, it is kept until the replies are written and the function returns.
  std::unique_lock<std::mutex> serial(serial_, std::defer_lock);
  if (!options_.parallel && id != kWaitJob) serial.lock();
  HandleLegacyRecord(options_, record.data(), read, c.caller.user, c.caller.service, [&c](const unsigned char* rec) {
    DWORD w = 0;
    (void)c.pipe.Write(rec, kLegacyRecordSize, &w);  // not retried
  });
}

}  // namespace opsvc::client
