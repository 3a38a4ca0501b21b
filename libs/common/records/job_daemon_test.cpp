/*
 * Pins the byte layout of the job daemon's start request and reply, and checks that a request
 * encoded in place decodes back to the same bytes, while one cut short is refused.
 */
#include "libs/common/records/job_daemon.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;

TEST(JobDaemon, StartRequestLandsAtItsOffsetsAndTravelsCoded) {
  TV_DM_START_REQUEST req{};
  req.Type = kDmRequestStart;
  req.JobNo = 77;
  // Two bits joined: the 0x4000020 expected at offset 8 is 0x20 plus 0x4000000 from
  // kDmDefaultErrorMode.
  req.CreationFlags = 0x20 | kDmDefaultErrorMode;
  req.StdInHandle = kDmNoHandle;
  req.EnvSize = 4096;
  req.RetryIntervalMs = 60000;
  SetFieldText(req.QueueName, "Q7");
  SetFieldText(req.ServerName, "SERVER");
  SetFieldText(req.Command, "C:\\bin\\job.exe");
  SetFieldText(req.Parameters, "-x");
  SetFieldText(req.WorkFolder, "C:\\work");
  SetFieldText(req.StdoutFile, "C:\\tavo\\stdout\\0000004d.tmp");
  // The text fields lie end to end without padding, so a changed width moves all later ones:
  // Command at 80 with 257 bytes puts Parameters at 337, and its 1025 bytes put WorkFolder at
  // 1362.
  ExpectFields(BytesOf(req), {{"Type", 0, 4, 1},
                              {"JobNo", 4, 4, 77},
                              {"CreationFlags", 8, 4, 0x4000020},
                              {"StdInHandle", 20, 4, 0xFFFFFFFF},
                              {"EnvSize", 32, 4, 4096},
                              {"RetryIntervalMs", 44, 4, 60000},
                              {"QueueName", 48, 16, 0, "Q7"},
                              {"ServerName", 64, 16, 0, "SERVER"},
                              {"Command", 80, 257, 0, "C:\\bin\\job.exe"},
                              {"Parameters", 337, 1025, 0, "-x"},
                              {"WorkFolder", 1362, 261, 0, "C:\\work"},
                              {"StdoutFile", 1623, 257, 0, "C:\\tavo\\stdout\\0000004d.tmp"}});

  // Encoding overwrites req, so the comparisons below need this copy taken first.
  const TV_DM_START_REQUEST plain = req;
  const std::size_t n = EncodeDmStartRequest(&req);
  // The fields reach at least byte 1880, so a length under 200 shows that the mostly empty texts
  // really shrink.
  ASSERT_LT(n, 200u);
  // The bytes before kDmStartCodedFrom must stay as they were; only what follows is coded.
  EXPECT_EQ(std::memcmp(&req, &plain, kDmStartCodedFrom), 0);
  TV_DM_START_REQUEST rx{};
  // Only the n coded bytes are handed over, so decoding has to rebuild the rest of the record
  // itself.
  std::memcpy(&rx, &req, n);
  ASSERT_TRUE(DecodeDmStartRequest(&rx, n));
  EXPECT_EQ(std::memcmp(&rx, &plain, sizeof plain), 0);
  TV_DM_START_REQUEST cut{};
  // One byte less than the encoder returned must already fail, not yield a partly filled request.
  std::memcpy(&cut, &req, n - 1);
  EXPECT_FALSE(DecodeDmStartRequest(&cut, n - 1));

  ExpectFields(BytesOf(TV_DM_START_REPLY{kDmReplyStart, 0, 4321, 0x88, 99}), {{"Type", 0, 4, 0x101},
                                                                              {"ProcessIdOrError", 8, 4, 4321},
                                                                              {"ThreadHandle", 12, 4, 0x88},
                                                                              {"DaemonPid", 16, 4, 99}});
}

}  // namespace
}  // namespace common
