// Structured storage: compound files of the published CFB format (through
// libgsf), with the behaviour of the system's transacted storages.
//
// - An open storage holds the file's elements in memory. Changes made through
//   it (streams written, created or destroyed) are visible to it at once and
//   reach the disk only at Commit: a new file is written beside the old one,
//   flushed to disk and renamed over it, so the file on disk is always one
//   whole commit. A process that dies between commits leaves the last one.
// - Revert drops every change since the last commit.
// - Other openers (other processes too) read the file as of its last commit.
//   A commit over a file that another opener has committed since this one
//   read it fails with STG_E_NOTCURRENT; the storage keeps its changes.
// - A stream is open at most once per storage at a time: a second open of it
//   gives STG_E_ACCESSDENIED until the first is released.
// Results are the STG_E codes below (S_OK 0); handles release themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace platform {

// Starts the compound file library and registers its object types for the
// whole process. Every storage call does it first, once per copy of this
// library; a process that loads several modules each linking a copy (the
// schedule service's plug-ins) calls it on its main thread before they run,
// as two copies starting the library on two threads at once break it.
void StartStorageLibrary();

inline constexpr DWORD S_OK = 0;
inline constexpr DWORD STG_E_INVALIDFUNCTION = 0x80030001;
inline constexpr DWORD STG_E_FILENOTFOUND = 0x80030002;
inline constexpr DWORD STG_E_PATHNOTFOUND = 0x80030003;
inline constexpr DWORD STG_E_TOOMANYOPENFILES = 0x80030004;
inline constexpr DWORD STG_E_ACCESSDENIED = 0x80030005;
inline constexpr DWORD STG_E_INVALIDHANDLE = 0x80030006;
inline constexpr DWORD STG_E_INSUFFICIENTMEMORY = 0x80030008;
inline constexpr DWORD STG_E_INVALIDPOINTER = 0x80030009;
inline constexpr DWORD STG_E_NOMOREFILES = 0x80030012;
inline constexpr DWORD STG_E_DISKISWRITEPROTECTED = 0x80030013;
inline constexpr DWORD STG_E_SEEKERROR = 0x80030019;
inline constexpr DWORD STG_E_WRITEFAULT = 0x8003001D;
inline constexpr DWORD STG_E_READFAULT = 0x8003001E;
inline constexpr DWORD STG_E_SHAREVIOLATION = 0x80030020;
inline constexpr DWORD STG_E_LOCKVIOLATION = 0x80030021;
inline constexpr DWORD STG_E_FILEALREADYEXISTS = 0x80030050;
inline constexpr DWORD STG_E_INVALIDPARAMETER = 0x80030057;
inline constexpr DWORD STG_E_MEDIUMFULL = 0x80030070;
inline constexpr DWORD STG_E_ABNORMALAPIEXIT = 0x800300FA;
inline constexpr DWORD STG_E_INVALIDHEADER = 0x800300FB;
inline constexpr DWORD STG_E_INVALIDNAME = 0x800300FC;
inline constexpr DWORD STG_E_UNKNOWN = 0x800300FD;
inline constexpr DWORD STG_E_UNIMPLEMENTEDFUNCTION = 0x800300FE;
inline constexpr DWORD STG_E_INVALIDFLAG = 0x800300FF;
inline constexpr DWORD STG_E_INUSE = 0x80030100;
inline constexpr DWORD STG_E_NOTCURRENT = 0x80030101;
inline constexpr DWORD STG_E_REVERTED = 0x80030102;
inline constexpr DWORD STG_E_CANTSAVE = 0x80030103;
inline constexpr DWORD STG_E_OLDFORMAT = 0x80030104;
inline constexpr DWORD STG_E_OLDDLL = 0x80030105;
inline constexpr DWORD STG_E_SHAREREQUIRED = 0x80030106;
inline constexpr DWORD STG_E_NOTFILEBASEDSTORAGE = 0x80030107;
inline constexpr DWORD STG_E_EXTANTMARSHALLINGS = 0x80030108;

// Open modes (the system's STGM bits; only these are honoured).
inline constexpr DWORD STGM_READ = 0x0;
inline constexpr DWORD STGM_WRITE = 0x1;
inline constexpr DWORD STGM_READWRITE = 0x2;
inline constexpr DWORD STGM_SHARE_DENY_NONE = 0x40;
inline constexpr DWORD STGM_SHARE_DENY_READ = 0x30;
inline constexpr DWORD STGM_SHARE_DENY_WRITE = 0x20;
inline constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x10;
inline constexpr DWORD STGM_CREATE = 0x1000;
inline constexpr DWORD STGM_TRANSACTED = 0x10000;

// Longest element name (characters, without the terminator).
inline constexpr std::size_t kMaxElementName = 31;

enum class SeekOrigin { Set, Current, End };

class Stream;

class Storage {
 public:
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Opens an existing compound file. STG_E_FILENOTFOUND when it does not
  // exist, STG_E_FILEALREADYEXISTS when the file is not a compound file,
  // STG_E_INVALIDHEADER when it is damaged, STG_E_ACCESSDENIED when it
  // cannot be read (or written, for a write mode).
  [[nodiscard]] static DWORD Open(const std::string& path, DWORD mode, std::unique_ptr<Storage>* out);
  // Creates a new, empty compound file (with STGM_CREATE over an existing
  // one; without it an existing file gives STG_E_FILEALREADYEXISTS).
  [[nodiscard]] static DWORD Create(const std::string& path, DWORD mode, std::unique_ptr<Storage>* out);

  // Streams of the root storage. OpenStream: STG_E_FILENOTFOUND when absent,
  // STG_E_ACCESSDENIED while this storage has it open, or for write access
  // to a read-only storage. CreateStream replaces an existing stream's
  // content with an empty one (STGM_CREATE) or fails with
  // STG_E_FILEALREADYEXISTS.
  [[nodiscard]] DWORD OpenStream(std::string_view name, DWORD mode, std::unique_ptr<Stream>* out);
  [[nodiscard]] DWORD CreateStream(std::string_view name, DWORD mode, std::unique_ptr<Stream>* out);
  // Removes a stream: STG_E_FILENOTFOUND when absent, STG_E_ACCESSDENIED
  // while it is open.
  [[nodiscard]] DWORD DestroyElement(std::string_view name);
  // Names of the root's streams, in the file's name order.
  std::vector<std::string> StreamNames() const;

  [[nodiscard]] DWORD Commit();
  DWORD Revert();

  const std::string& path() const;

  struct State;

 private:
  explicit Storage(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads up to n bytes from the position; *read gets the count (fewer at
  // the end of the stream, 0 past it).
  [[nodiscard]] DWORD Read(void* data, std::size_t n, std::size_t* read);
  // Writes n bytes at the position, extending the stream as needed.
  [[nodiscard]] DWORD Write(const void* data, std::size_t n, std::size_t* written);
  [[nodiscard]] DWORD Seek(std::int64_t offset, SeekOrigin origin, std::uint64_t* position = nullptr);
  [[nodiscard]] DWORD SetSize(std::uint64_t size);
  std::uint64_t Size() const;
  // Streams of a storage are direct: their writes are already the storage's.
  [[nodiscard]] DWORD Commit() { return S_OK; }
  DWORD Revert() { return S_OK; }

 private:
  friend class Storage;
  Stream(std::shared_ptr<Storage::State> state, std::string name, bool writable);
  std::shared_ptr<Storage::State> state_;
  std::string name_;
  bool writable_;
  std::uint64_t pos_ = 0;
};

}  // namespace platform
