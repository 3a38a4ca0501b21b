#include "libs/common/records/zero_run.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace common {
namespace {

using Bytes = std::vector<BYTE>;

Bytes Z(std::size_t n) { return Bytes(n, 0); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes X = {0x58};

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (BYTE v : b) {
    std::snprintf(buf, sizeof buf, "%02X ", v);
    s += buf;
  }
  return s;
}

Bytes Compress(const Bytes& plain, std::size_t first = 0, std::size_t last = kRangeEnd) {
  Bytes out(plain.size() * 2 + 8);
  std::size_t n = 0;
  if (!CompressCommDataTo(plain, first, last, out, &n)) return {};
  out.resize(n);
  return out;
}

// The codes of whole-record ranges: plain bytes, their coded form.
TEST(ZeroRun, CodesOfRuns) {
  struct Case {
    const char* what;
    Bytes plain;
    Bytes coded;
  };
  const Case kCases[] = {
      {"single zero between", Cat({X, Z(1), X}), Cat({X, {0x00, 0x00}, X})},
      {"three zeros", Cat({X, Z(3), X}), Cat({X, {0x00, 0x02}, X})},
      {"two zeros", Cat({X, Z(2), X}), Cat({X, {0x00, 0x01}, X})},
      {"255 zeros", Cat({Z(255), X}), Cat({{0x00, 0xFE}, X})},
      {"256 zeros", Cat({Z(256), X}), Cat({{0x00, 0xFF, 0x00}, X})},
      {"257 zeros", Cat({Z(257), X}), Cat({{0x00, 0xFF, 0x01}, X})},
      {"ends with one zero", Cat({X, Z(1)}), Cat({X, {0x00}})},
      {"ends with two zeros", Cat({X, Z(2)}), Cat({X, {0x00, 0x01}})},
      {"ends with 256 zeros", Cat({X, Z(256)}), Cat({X, {0x00, 0xFF}})},
      {"ends with 257 zeros", Cat({X, Z(257)}), Cat({X, {0x00, 0xFF, 0x01}})},
      {"ends with 300 zeros", Cat({X, Z(300)}), Cat({X, {0x00, 0xFF, 0x2C}})},
      {"run longer than two counts", Z(1 + 255 + 255 + 10), Bytes{0x00, 0xFF, 0xFF, 0x0A}},
      {"zeros at both ends", Cat({Z(4), X, Z(1)}), Cat({{0x00, 0x03}, X, {0x00}})},
      {"no zeros", Bytes{1, 2, 3, 0xFF, 0x80}, Bytes{1, 2, 3, 0xFF, 0x80}},
      {"single zero byte", Z(1), Bytes{0x00}},
      {"single nonzero byte", X, X},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(Compress(c.plain)), Hex(c.coded));
    Bytes back(c.plain.size(), 0xEE);
    std::size_t len = 0;
    ASSERT_TRUE(ExpandCommDataTo(back, 0, kRangeEnd, c.coded, &len));
    EXPECT_EQ(len, c.plain.size());
    EXPECT_EQ(Hex(back), Hex(c.plain));
  }
}

// A range of n zeros codes to 0x00, (n - 1) div 255 bytes 0xFF and the
// remainder when it is not 0.
TEST(ZeroRun, AllZeroRangesOfEveryLengthUpTo800) {
  for (std::size_t n = 1; n <= 800; ++n) {
    Bytes expect{0x00};
    expect.insert(expect.end(), (n - 1) / 255, 0xFF);
    if ((n - 1) % 255 != 0) expect.push_back(static_cast<BYTE>((n - 1) % 255));
    ASSERT_EQ(Compress(Z(n)), expect) << n;
  }
}

TEST(ZeroRun, PrefixAndTailTravelUnchanged) {
  const Bytes plain = Cat({Bytes{0, 0, 7}, Z(20), Bytes{9}, Z(3), Bytes{0, 0}});
  // Range 3..26: the prefix 00 00 07 and the tail 00 00 stay as they are.
  const Bytes coded = Compress(plain, 3, 26);
  EXPECT_EQ(Hex(coded), Hex(Cat({Bytes{0, 0, 7}, Bytes{0x00, 0x13, 9, 0x00, 0x02}, Bytes{0, 0}})));
  Bytes back(plain.size());
  std::size_t len = 0;
  ASSERT_TRUE(ExpandCommDataTo(back, 3, 26, coded, &len));
  EXPECT_EQ(back, plain);
  // First byte equal to the last byte codes that byte alone.
  EXPECT_EQ(Hex(Compress(plain, 2, 2)), Hex(plain));
}

TEST(ZeroRun, RangesOutsideTheRecordAreRefusedWithBuffersUntouched) {
  struct Case {
    const char* what;
    std::size_t size, first, last;
  };
  const Case kCases[] = {
      {"empty record", 0, 0, kRangeEnd},
      {"first after last", 10, 6, 5},
      {"last past the end", 10, 0, 10},
      {"first past the end", 10, 10, kRangeEnd},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes rec(c.size, 0x41), dst(32, 0xEE);
    std::size_t n = 12345;
    EXPECT_FALSE(CompressCommDataTo(rec, c.first, c.last, dst, &n));
    EXPECT_FALSE(CompressCommData(rec, c.first, c.last, &n));
    EXPECT_FALSE(ExpandCommDataTo(std::span<BYTE>(dst.data(), c.size), c.first, c.last, rec, &n));
    EXPECT_FALSE(ExpandCommData(rec, rec.size(), c.first, c.last, &n));
    EXPECT_EQ(rec, Bytes(c.size, 0x41));
    EXPECT_EQ(dst, Bytes(32, 0xEE));
    EXPECT_EQ(n, 12345u);
  }
}

TEST(ZeroRun, CompressionLargerThanTheRecordLeavesItUnchanged) {
  Bytes rec;
  for (int i = 0; i < 64; ++i) rec.insert(rec.end(), {0x31, 0x00});
  const Bytes before = rec;
  std::size_t n = 0;
  EXPECT_FALSE(CompressCommData(rec, 0, kRangeEnd, &n));
  EXPECT_EQ(rec, before);
  // Into a destination one byte short of the coded size: refused, untouched.
  const Bytes coded = Compress(before);
  ASSERT_EQ(coded.size(), 191u);  // the last zero ends the range: a lone 00
  Bytes dst(coded.size() - 1, 0xEE);
  EXPECT_FALSE(CompressCommDataTo(before, 0, kRangeEnd, dst, &n));
  EXPECT_EQ(dst, Bytes(coded.size() - 1, 0xEE));
}

TEST(ZeroRun, ExpandRefusesCutInput) {
  const Bytes plain = Cat({Bytes{1, 2, 3, 4}, Z(300), X, Z(40), X, Z(1)});
  const Bytes coded = Compress(plain, 4);
  for (std::size_t cut = 0; cut < coded.size(); ++cut) {
    Bytes rec(plain.size(), 0xEE);
    std::size_t len = 0;
    ASSERT_FALSE(ExpandCommDataTo(rec, 4, kRangeEnd, std::span<const BYTE>(coded.data(), cut), &len)) << cut;
    ASSERT_EQ(rec, Bytes(plain.size(), 0xEE)) << cut;
    // In place, with the received length: the same.
    Bytes in_place(plain.size(), 0xEE);
    std::copy(coded.begin(), coded.begin() + cut, in_place.begin());
    const Bytes before = in_place;
    ASSERT_FALSE(ExpandCommData(in_place, cut, 4, kRangeEnd, &len)) << cut;
    ASSERT_EQ(in_place, before);
  }
  Bytes rec(plain.size());
  std::copy(coded.begin(), coded.end(), rec.begin());
  std::size_t len = 0;
  ASSERT_TRUE(ExpandCommData(rec, coded.size(), 4, kRangeEnd, &len));
  EXPECT_EQ(rec, plain);
  EXPECT_EQ(len, plain.size());
}

TEST(ZeroRun, ExpandRefusesInputThatWouldWritePastTheRecord) {
  struct Case {
    const char* what;
    Bytes coded;
  };
  // Records of 8 bytes, coded from offset 0.
  const Case kCases[] = {
      {"count past the end", Bytes{X[0], 0x00, 0x07}},
      {"count of 255 in a short record", Bytes{0x00, 0xFF}},
      {"bytes left over", Bytes{X[0], 0x00, 0x06, X[0]}},
      {"plain bytes past the end", Bytes(9, 0x41)},
      {"second count past the end", Bytes{0x00, 0x03, X[0], 0x00, 0x03}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes rec(8, 0xEE);
    std::size_t len = 0;
    EXPECT_FALSE(ExpandCommDataTo(rec, 0, kRangeEnd, c.coded, &len));
    EXPECT_EQ(rec, Bytes(8, 0xEE));
  }
  // A range that ends before the record: a run may not reach into the tail.
  Bytes rec(8, 0xEE);
  std::size_t len = 0;
  EXPECT_FALSE(ExpandCommDataTo(rec, 0, 3, Bytes{0x00, 0x05, 1, 2}, &len));
  EXPECT_TRUE(ExpandCommDataTo(rec, 0, 3, Bytes{0x00, 0x03, 1, 2, 3, 4}, &len));
  EXPECT_EQ(rec, (Bytes{0, 0, 0, 0, 1, 2, 3, 4}));
}

// Random records of random sizes, zero densities and range starts: whenever
// the in-place compression succeeds, the in-place expansion restores the
// record, and the prefix is the same in both forms.
TEST(ZeroRun, InPlaceRoundTripOverRandomRecords) {
  std::mt19937 rng(1994);
  int coded = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = 1 + rng() % 1400;
    const unsigned density = rng() % 101;  // percent of zero bytes
    Bytes plain(size);
    for (BYTE& b : plain) b = (rng() % 100 < density) ? 0 : static_cast<BYTE>(1 + rng() % 255);
    // Long runs like zero-filled text fields.
    if (round % 3 == 0 && size > 10) {
      const std::size_t at = rng() % size;
      std::fill(plain.begin() + at, plain.begin() + std::min(size, at + rng() % 600), 0);
    }
    const std::size_t first = rng() % size;
    Bytes rec = plain;
    std::size_t n = 0;
    if (!CompressCommData(rec, first, kRangeEnd, &n)) {
      ASSERT_EQ(rec, plain);
      continue;
    }
    ++coded;
    ASSERT_LE(n, size);
    ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + first, rec.begin()));
    std::size_t len = 0;
    ASSERT_TRUE(ExpandCommData(rec, n, first, kRangeEnd, &len)) << "round " << round;
    ASSERT_EQ(len, size);
    ASSERT_EQ(rec, plain) << "round " << round;
  }
  EXPECT_GT(coded, 1000);  // the sample exercised the coder, not only its refusals
}

}  // namespace
}  // namespace common
