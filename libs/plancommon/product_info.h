// TvssProductInfo: the 948-byte block of installation facts that the service
// host places in the mapping "TAVO_TVSS_PPINFO" and every plug-in copies out.
// Texts CP932, NUL-terminated in their fields; integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvss {

inline constexpr char kProductInfoMapping[] = "TAVO_TVSS_PPINFO";
// The event the service host sets when it stops; the plug-ins end on it.
inline constexpr char kServiceExitEvent[] = "TAVO_TVSS_EXIT";

#pragma pack(push, 1)
struct TvssProductInfo {
  char product_key[20];       //   0 not terminated when it fills the field
  std::int32_t product_kind;  //  20
  std::int32_t platform;      //  24
  char product_name[34];      //  28
  char version[6];            //  62
  char install_folder[260];   //  68
  char short_name[12];        // 328 event source of every report
  char service_title[30];     // 340 first text of every report
  char computer[16];          // 370
  char data_path[260];        // 386
  std::uint8_t zero646[2];    // 646
  std::uint8_t security[16];  // 648 meaningful only inside the service process
  std::uint8_t zero664[4];    // 664
  std::uint32_t trace;        // 668
  std::uint32_t comm_dump;    // 672
  std::uint32_t file_dump;    // 676
  std::uint16_t trace_type;   // 680 1 append, otherwise a new log at start
  std::uint16_t trace_size;   // 682 MiB, 0 no limit
  std::uint16_t trace_level;  // 684
  char trace_path[260];       // 686
  std::uint8_t zero946[2];    // 946
};
#pragma pack(pop)
static_assert(sizeof(TvssProductInfo) == 948);
static_assert(offsetof(TvssProductInfo, product_kind) == 20);
static_assert(offsetof(TvssProductInfo, product_name) == 28);
static_assert(offsetof(TvssProductInfo, install_folder) == 68);
static_assert(offsetof(TvssProductInfo, short_name) == 328);
static_assert(offsetof(TvssProductInfo, service_title) == 340);
static_assert(offsetof(TvssProductInfo, computer) == 370);
static_assert(offsetof(TvssProductInfo, data_path) == 386);
static_assert(offsetof(TvssProductInfo, security) == 648);
static_assert(offsetof(TvssProductInfo, trace) == 668);
static_assert(offsetof(TvssProductInfo, trace_type) == 680);
static_assert(offsetof(TvssProductInfo, trace_level) == 684);
static_assert(offsetof(TvssProductInfo, trace_path) == 686);

// The block with the defaults of construction.
TvssProductInfo DefaultProductInfo();

// Creates (host) or reads (plug-in) the named mapping; 0 or a system error.
std::uint32_t WriteProductInfoMapping(const TvssProductInfo& info, void** keep);
// Closes what WriteProductInfoMapping kept (nullptr: nothing).
void ReleaseProductInfoMapping(void* keep);
std::uint32_t ReadProductInfoMapping(TvssProductInfo* info);

// Folder joined with a file name: "\" or "/" put between only when the
// folder does not end in one.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace tvss
