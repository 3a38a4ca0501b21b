/*
 * Fills four request bodies of the job family and checks in their raw bytes that numbers and texts
 * sit at the offsets the protocol fixes.
 */
#include "libs/common/records/api_requests.h"

#include <gtest/gtest.h>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;

TEST(ApiRequests, BodiesLandAtTheirOffsets) {
  TvapiLogonRequest logon{};
  SetFieldText(logon.Server, "SERVER");
  SetFieldText(logon.User, "dave");
  SetFieldText(logon.Computer, "PC05");
  SetFieldText(logon.Program, "TvApi");
  SetFieldText(logon.Version, "07.10");
  // The texts before it take 16 + 41 + 16 + 11 + 8 = 92 bytes, a multiple of 4, so the number
  // follows without padding.
  logon.TimeoutFlag = 1;
  ExpectFields(BytesOf(logon), {{"Server", 0, 16, 0, "SERVER"},
                                {"User", 16, 41, 0, "dave"},
                                {"Computer", 57, 16, 0, "PC05"},
                                {"Program", 73, 11, 0, "TvApi"},
                                {"Version", 84, 8, 0, "07.10"},
                                {"TimeoutFlag", 92, 4, 1}});
  // 0xFFFFFFFB is -5 as a signed value, distinct from 0xFFFFFFFF, which stands for no exit code.
  ExpectFields(BytesOf(TvapiControlJobRequest{9, kControlJobKillWithCode, 0xFFFFFFFB}),
               {{"JobNo", 0, 4, 9}, {"Control", 4, 4, 3}, {"ExitCode", 8, 4, 0xFFFFFFFB}});
  // Value-initialised, so a field not set below, such as ExitCode, is zero.
  TvapiControlAllJobsRequest all{};
  all.Action = 4;
  SetFieldText(all.Name, "QUEUE1");
  all.Value = 2;
  ExpectFields(BytesOf(all), {{"Action", 0, 4, 4}, {"Name", 8, 16, 0, "QUEUE1"}, {"Value", 24, 4, 2}});
  TvapiQueueJobMoveRequest move{};
  move.JobNo = 3;
  move.Position = 0xFFFFFFFF;
  SetFieldText(move.QueueName, "Q1");
  SetFieldText(move.DestQueueName, "Q2");
  ExpectFields(BytesOf(move),
               {{"Position", 4, 4, 0xFFFFFFFF}, {"QueueName", 8, 16, 0, "Q1"}, {"DestQueueName", 24, 16, 0, "Q2"}});
}

}  // namespace
}  // namespace common
