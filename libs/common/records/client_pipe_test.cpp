// The job record of the client pipe's 257 replies: what the service
// writes reads back field for field, and a record whose words point past
// its bytes is refused rather than read beyond them.
#include "libs/common/records/client_pipe.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

// The numbers all differ, so a field read from another's offset shows up as a wrong value.
ClientJobRecord Sample() {
  ClientJobRecord r;
  r.fixed.JobFlags = 0x1005;
  r.fixed.HasChildren = 1;
  r.fixed.JobNo = 42;
  r.fixed.RootJobNo = 7;
  r.fixed.ParentJobNo = 9;
  r.fixed.Status = 3;
  r.fixed.StartTime = 1000;
  r.fixed.EndTime = 2000;
  SetFieldText(r.fixed.QueueName, "Q1");
  SetFieldText(r.fixed.UserName, "ROOT");
  r.command = "/jobs/nightly.sh";
  r.run_folder = "/tmp";
  r.parameters = "-a b";
  return r;
}

TEST(ClientJobRecord, RoundTripsAndStatesItsSize) {
  // The encoder is given no buffer length, so the buffer must hold the largest record beforehand;
  // the later resize to n makes buf.size() the exact record length for decoding.
  std::vector<unsigned char> buf(kClientJobRecordMax);
  const ClientJobRecord in = Sample();
  const std::size_t n = EncodeClientJobRecord(in, buf.data());
  // Each text adds a 2-byte count and its bytes with the closing NUL: 16 characters of command
  // count as 17, and the 4 of the folder and of the parameters as 5 each.
  EXPECT_EQ(n, kClientJobFixedSize + (2 + 17) + (2 + 5) + (2 + 5));
  buf.resize(n);
  EXPECT_EQ(test::LeAt(buf, 0, 2), n);
  EXPECT_EQ(test::LeAt(buf, 12, 4), 42u);
  EXPECT_EQ(test::LeAt(buf, 16, 4), 7u);  // root before parent, as the service writes them
  EXPECT_EQ(test::LeAt(buf, 20, 4), 9u);
  EXPECT_EQ(test::LeAt(buf, kClientJobFixedSize, 2), 17u);
  ClientJobRecord out;
  ASSERT_EQ(DecodeClientJobRecord(buf.data(), buf.size(), &out), n);
  EXPECT_EQ(out.fixed.JobNo, 42u);
  EXPECT_EQ(out.fixed.JobFlags, 0x1005);
  EXPECT_EQ(FieldText(out.fixed.QueueName), "Q1");
  EXPECT_EQ(out.command, "/jobs/nightly.sh");
  EXPECT_EQ(out.run_folder, "/tmp");
  EXPECT_EQ(out.parameters, "-a b");
}

TEST(ClientJobRecord, RefusesRecordsThatPointPastTheirBytes) {
  std::vector<unsigned char> good(kClientJobRecordMax);
  good.resize(EncodeClientJobRecord(Sample(), good.data()));
  struct Case {
    const char* what;
    std::size_t at;
    unsigned value;
    std::size_t left;
  };
  // Each case writes one word into a fresh copy of a good record. A count of 400 overruns because
  // only 33 bytes follow the fixed part; the last case keeps the true size word and lowers only
  // the length passed to the decoder.
  const Case kCases[] = {
      {"size below the fixed part", 0, 100, good.size()},
      {"size past the bytes left", 0, static_cast<unsigned>(good.size() + 1), good.size()},
      {"size zero", 0, 0, good.size()},
      {"first text past the record", kClientJobFixedSize, 400, good.size()},
      {"bytes shorter than the fixed part", 0, static_cast<unsigned>(good.size()), 200},
  };
  for (const Case& c : kCases) {
    std::vector<unsigned char> b = good;
    const WORD v = static_cast<WORD>(c.value);
    std::memcpy(&b[c.at], &v, 2);
    ClientJobRecord out;
    EXPECT_EQ(DecodeClientJobRecord(b.data(), c.left, &out), 0u) << c.what;
  }
}

TEST(ClientJobRecord, ACommandAloneIsRead) {
  // Writers of a single text (the command) end the record after it.
  std::vector<unsigned char> b(kClientJobFixedSize + 2 + 4, 0);
  // The count of 4 covers "/x", its NUL and one more zero left from the vector's fill, so the
  // expected "/x" also shows that counted padding stays out of the command.
  const WORD size = static_cast<WORD>(b.size()), counted = 4;
  std::memcpy(&b[0], &size, 2);
  std::memcpy(&b[kClientJobFixedSize], &counted, 2);
  std::memcpy(&b[kClientJobFixedSize + 2], "/x\0", 3);
  ClientJobRecord out;
  ASSERT_EQ(DecodeClientJobRecord(b.data(), b.size(), &out), b.size());
  EXPECT_EQ(out.command, "/x");
  EXPECT_TRUE(out.parameters.empty());
}

}  // namespace
}  // namespace common
