/*
 * Pins down the hostd wire format from both ends: headers and bodies go through the encoder and
 * back, and damaged ones are fed to the readers. A refused header must give ERROR_INVALID_DATA,
 * and a bad body must leave its BodyReader failed.
 */
#include "platform/hostlink/protocol.h"

#include <gtest/gtest.h>

#include "platform/error/error.h"

namespace hostd {
namespace {

TEST(ProtocolTest, HeaderRoundTripAndBounds) {
  std::string h = EncodeHeader(kOpRegSetValue, 0x12345678, 77);
  ASSERT_EQ(h.size(), kHeaderSize);
  // The length 12 is passed because the text holds NULs. Size 77 comes first as 4d 00 00 00 and
  // status 0x12345678 last as 78 56 34 12, low byte first.
  EXPECT_EQ(h, std::string("\x4d\0\0\0\x34\0\0\0\x78\x56\x34\x12", 12));
  struct Case {
    const char* name;
    std::string header;
    DWORD error;
  };
  std::string flagged = EncodeHeader(kOpWhoAmI, 0, 0);
  // EncodeHeader takes no flags, so the byte is set by hand in an otherwise good header.
  flagged[kFlagsOffset] = 1;
  const Case kCases[] = {
      {"largest body", EncodeHeader(kOpPipeData, 0, kMaxBody), 0},
      {"body over the limit", EncodeHeader(kOpPipeData, 0, kMaxBody + 1), platform::ERROR_INVALID_DATA},
      {"size 0xFFFFFFFF", EncodeHeader(kOpPipeData, 0, 0xFFFFFFFFu), platform::ERROR_INVALID_DATA},
      {"flags set", flagged, platform::ERROR_INVALID_DATA},
  };
  for (const Case& c : kCases) {
    WORD op = 0;
    DWORD status = 0, size = 0;
    EXPECT_EQ(DecodeHeader(reinterpret_cast<const std::uint8_t*>(c.header.data()), &op, &status, &size), c.error)
        << c.name;
  }
  WORD op = 0;
  DWORD status = 0, size = 0;
  ASSERT_EQ(DecodeHeader(reinterpret_cast<const std::uint8_t*>(h.data()), &op, &status, &size), 0u);
  EXPECT_EQ(op, kOpRegSetValue);
  EXPECT_EQ(status, 0x12345678u);
  EXPECT_EQ(size, 77u);
}

TEST(ProtocolTest, BodyFieldsAndStrictReading) {
  // The NUL inside the field must survive, and 1 << 40 would be lost if only 32 bits travelled.
  std::string body = BodyWriter().U32(7).Bytes(std::string("a\0b", 3)).U64(1ull << 40).Take();
  BodyReader r(body);
  EXPECT_EQ(r.U32(), 7u);
  EXPECT_EQ(r.Bytes(), std::string("a\0b", 3));
  EXPECT_EQ(r.U64(), 1ull << 40);
  EXPECT_TRUE(r.Done());

  struct Case {
    const char* name;
    std::string body;
    int u32s;         // u32 fields read first
    bool then_bytes;  // then one bytes field
    std::size_t max;  // its limit
    bool ok;          // every field there
    bool done;        // and nothing left over
  };
  // A length of 100 is within the limit of 1000, so only the missing bytes make that row fail;
  // "abcdef" is complete and fails only because 6 is over 5. The empty body has nothing left over,
  // yet Done() must be false after a failed read.
  const Case kCases[] = {
      {"exact", BodyWriter().U32(1).Bytes("xy").Take(), 1, true, 16, true, true},
      {"bytes left over", BodyWriter().U32(1).U32(2).Take(), 1, false, 0, true, false},
      {"u32 cut short", std::string("\1\0\0", 3), 1, false, 0, false, false},
      {"length past the end", BodyWriter().U32(100).Take() + "abc", 0, true, 1000, false, false},
      {"length over the field's limit", BodyWriter().Bytes("abcdef").Take(), 0, true, 5, false, false},
      {"length 0xFFFFFFFF", BodyWriter().U32(0xFFFFFFFFu).Take(), 0, true, kMaxBody, false, false},
      {"empty body, field wanted", "", 0, true, 10, false, false},
  };
  for (const Case& c : kCases) {
    BodyReader rd(c.body);
    for (int i = 0; i < c.u32s; ++i) rd.U32();
    if (c.then_bytes) rd.Bytes(c.max);
    EXPECT_EQ(rd.ok(), c.ok) << c.name;
    EXPECT_EQ(rd.Done(), c.done) << c.name;
  }
}

}  // namespace
}  // namespace hostd
