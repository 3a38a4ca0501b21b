#include "services/tvopsvc/jobs/job_record.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace opsvc {
namespace {

TEST(JobRecord, SizeAndTextFields) {
  tagTAV_LOGINFO r = NewJobRecord();
  EXPECT_EQ(r.RecordSize, 768);
  EXPECT_EQ(r.JobNo, 0u);
  struct Case {
    std::string output, params;
    int size;
  };
  const Case kCases[] = {{"", "", 768}, {"/tmp/out.txt", "", 780}, {"a", "-x -y", 774}};
  for (const Case& c : kCases) {
    SetJobText(r.OutputFile, c.output);
    SetJobText(r.Parameters, c.params);
    UpdateRecordSize(&r);
    EXPECT_EQ(r.RecordSize, c.size) << c.output << "|" << c.params;
  }
  // 32 characters fill the business name with its NUL in the 33rd byte.
  EXPECT_TRUE(SetJobText(r.BusinessName, std::string(32, 'B')));
  EXPECT_EQ(r.BusinessName[31], 'B');
  EXPECT_EQ(r.BusinessName[32], '\0');
  // Longer text is cut, never past the field and never inside a character.
  EXPECT_FALSE(SetJobText(r.BusinessName, std::string(31, 'B') + "ジョブ"));
  EXPECT_EQ(std::strlen(r.BusinessName), 31u);
  EXPECT_EQ(r.QueueName[0], '\0');  // the next field is untouched
}

}  // namespace
}  // namespace opsvc
