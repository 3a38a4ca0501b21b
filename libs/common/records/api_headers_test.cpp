/*
 * Checks the API protocol's framing as raw bytes, the id-to-name lookup with its table, and the
 * building of system error codes. The header test compares filled structures with rows of offset,
 * width and expected value, so a moved or resized field shows up. The name tests call the lookup
 * and also inspect the table directly, because the scan relies on its closing row.
 */
#include "libs/common/records/api_headers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;

TEST(ApiHeaders, HeadersAreLittleEndianAtTheirOffsets) {
  const TVAPI_REQUEST_HEADER req = MakeTvapiRequestHeader(tvapi::THROWJOB2, 3132, kTvapiModeDll, true);
  ExpectFields(BytesOf(req),
               {{"id", 0, 4, 0x70051}, {"sub-header size", 4, 4, 57}, {"data size", 8, 4, 3132}, {"mode", 12, 4, 1}});
  EXPECT_EQ(MakeTvapiRequestHeader(tvapi::WAITJOB, 8, kTvapiModeApi, false).SubHeaderSize, 0u);

  TVAPI_SUB_HEADER sub{};
  ASSERT_TRUE(SetFieldText(sub.ServerName, "SERVER01"));
  // 40 characters and the NUL fill the 41-byte field exactly, the longest name it can hold.
  ASSERT_TRUE(SetFieldText(sub.UserName, std::string(40, 'u')));
  ExpectFields(BytesOf(sub), {{"server", 0, 16, 0, "SERVER01"}, {"user", 16, 41, 0, std::string(40, 'u').c_str()}});

  // 0x60022 with bit 31 set gives the 0x80060022 expected below.
  const TVAPI_RESPONSE_HEADER resp{tvapi::LOGON | kTvapiResponseBit, tverr::kNoUseRight, 8, kRightsAll};
  ExpectFields(
      BytesOf(resp),
      {{"id", 0, 4, 0x80060022}, {"error", 4, 4, 0x60000004}, {"data size", 8, 4, 8}, {"security word", 12, 4, 0x557}});
}

TEST(ApiHeaders, RequestNamesFollowTheTableAndFallBackToUnknown) {
  struct Case {
    DWORD id;
    const char* name;
  };
  const Case kCases[] = {
      {tvapi::THROWJOB, "THROWJOB"},        // first entry
      {tvapi::GETSVTIME, "GETSVTIME"},      // last entry
      {tvapi::SENDEVENENT, "SENDEVENENT"},  // names kept as they are
      {0x80060022, "LOGON"},                // response id: bit 31 masked off
      {tvapi::GETSOXCONFIG, "GETSOXCONFIG"},
      {tvapi::THROWJOB2, "(unknown)"},  // sent, but not in the table
      {tvapi::GETJOBINFO, "(unknown)"},
      {tvapi::REFRESHTVUSR, "(unknown)"},
      {0, "(unknown)"},
      {0x12345, "(unknown)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(TvapiRequestNameOf(c.id), c.name);
  }
}

TEST(ApiHeaders, NameTableHoldsDistinctIdsAndClosesWithUnknown) {
  std::set<DWORD> ids;
  for (std::size_t i = 0; i < kTvapiNameTableCount; ++i) {
    // A zero id here would end the lookup early and hide the rows behind it.
    EXPECT_NE(kTvapiRequestNames[i].Id, 0u);
    // The insertion reports false for an id already seen; the front-to-back lookup could never
    // reach such a second row.
    EXPECT_TRUE(ids.insert(kTvapiRequestNames[i].Id).second) << kTvapiRequestNames[i].Name;
  }
  EXPECT_EQ(kTvapiRequestNames[kTvapiNameTableCount].Id, 0u);
  EXPECT_STREQ(kTvapiRequestNames[kTvapiNameTableCount].Name, "(unknown)");
}

TEST(ApiHeaders, SystemErrorCombinesWithTheBase) {
  // 0x61000000 | 5 keeps the Windows error readable in the low bits.
  EXPECT_EQ(tverr::SystemError(5), 0x61000005u);
  EXPECT_EQ(tverr::SystemError(0), tverr::kSystemBase);
}

}  // namespace
}  // namespace common
