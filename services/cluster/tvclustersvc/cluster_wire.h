// The cluster service's operations on its pipe \\.\pipe\tvclustersvc, in
// place of its COM classes: one request message, one reply message.
//
// Request: u32 operation, u32 0, then its arguments. Reply: u32 HRESULT,
// u32 result code (the [out, retval] of the operation), then its outputs.
// Strings: u32 length (0xFFFFFFFF for a null string) and that many CP932
// bytes. A group record (TAVOCLUSTERGROUP): the nine strings in member
// order, then ServerType, GroupStatus, ServerStatus as u32.
//
//   op  arguments                    outputs
//   1   -                            u32 status           GetTavoServerStatus
//   2   str vname                    str rname            GetRealComputerName
//   3   str group, record            record               GetGroupProperty
//   4   str group, record            record               SetGroupProperty
//   5   u32 count                    u32 count, records   GetGroup
//   6   str group                    u32 status           GetVirtualServerStatus
//   7   str group                    -                    StopVirtualServer
//   8   str group, u32 mode          -                    StopVirtualServer2
//   16  -                            u32 enumerator id    a new enumerator (EnumTAVOCLUSTERGROUP)
//   17  u32 id, u32 celt             u32 fetched, records Next
//   18  u32 id, u32 celt             -                    Skip
//   19  u32 id                       -                    Reset
//   20  u32 id (0 asks E_POINTER)    u32 new id           Clone
//   21  u32 id                       -                    Release
// Enumerators belong to the connection that made them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tvclsvc {

using DWORD = std::uint32_t;

inline constexpr char kPipeName[] = "\\\\.\\pipe\\tvclustersvc";
inline constexpr DWORD kMaxMessage = 1 << 20;

inline constexpr DWORD S_OK = 0;
inline constexpr DWORD S_FALSE = 1;
inline constexpr DWORD E_POINTER = 0x80004003;
inline constexpr DWORD E_OUTOFMEMORY = 0x8007000E;
inline constexpr DWORD E_INVALIDARG = 0x80070057;
inline constexpr DWORD E_NOTIMPL = 0x80004001;
inline constexpr DWORD RPC_E_INVALID_PARAMETER = 0x80010010;
inline constexpr DWORD E_ACCESSDENIED = 0x80070005;

enum Op : DWORD {
  kGetTavoServerStatus = 1,
  kGetRealComputerName = 2,
  kGetGroupProperty = 3,
  kSetGroupProperty = 4,
  kGetGroup = 5,
  kGetVirtualServerStatus = 6,
  kStopVirtualServer = 7,
  kStopVirtualServer2 = 8,
  kEnumCreate = 16,
  kEnumNext = 17,
  kEnumSkip = 18,
  kEnumReset = 19,
  kEnumClone = 20,
  kEnumRelease = 21,
};

using OptString = std::optional<std::string>;

struct TAVOCLUSTERGROUP {
  OptString m_strGroupName, m_strVcomName, m_strDriveName, m_strPrimaryServer, m_strCurrentServer, m_strLogPath,
      m_strQuePath, m_strOutPath, m_strSchPath;
  DWORD m_dwServerType = 0;
  DWORD m_dwGroupStatus = 0;
  DWORD m_dwServerStatus = 0;
};

class Writer {
 public:
  void U32(DWORD v) { buf_.append(reinterpret_cast<const char*>(&v), 4); }
  void Str(const OptString& s) {
    if (!s) return U32(0xFFFFFFFFu);
    U32(static_cast<DWORD>(s->size()));
    buf_ += *s;
  }
  void Group(const TAVOCLUSTERGROUP& g) {
    for (const OptString* s :
         {&g.m_strGroupName, &g.m_strVcomName, &g.m_strDriveName, &g.m_strPrimaryServer, &g.m_strCurrentServer,
          &g.m_strLogPath, &g.m_strQuePath, &g.m_strOutPath, &g.m_strSchPath})
      Str(*s);
    U32(g.m_dwServerType);
    U32(g.m_dwGroupStatus);
    U32(g.m_dwServerStatus);
  }
  const std::string& data() const { return buf_; }

 private:
  std::string buf_;
};

class Reader {
 public:
  Reader(const char* data, std::size_t size) : p_(data), end_(data + size) {}
  bool U32(DWORD* v) {
    if (end_ - p_ < 4) return false;
    std::memcpy(v, p_, 4);
    p_ += 4;
    return true;
  }
  bool Str(OptString* s) {
    DWORD n;
    if (!U32(&n)) return false;
    if (n == 0xFFFFFFFFu) {
      s->reset();
      return true;
    }
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    *s = std::string(p_, n);
    p_ += n;
    return true;
  }
  bool Group(TAVOCLUSTERGROUP* g) {
    for (OptString* s :
         {&g->m_strGroupName, &g->m_strVcomName, &g->m_strDriveName, &g->m_strPrimaryServer, &g->m_strCurrentServer,
          &g->m_strLogPath, &g->m_strQuePath, &g->m_strOutPath, &g->m_strSchPath})
      if (!Str(s)) return false;
    return U32(&g->m_dwServerType) && U32(&g->m_dwGroupStatus) && U32(&g->m_dwServerStatus);
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace tvclsvc
