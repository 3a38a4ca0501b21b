/*
 * Builds parameter texts from forms, compares them literally and reads them back, then checks the
 * message number for each kind of refused form.
 */
#include "gui/tvdesigner/core/mail_params.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

TEST(MailParamsTest, TheMailAndFileFormsAreBuiltAndReadBack) {
  MailForm f;
  f.to = "ops@example.org";
  f.cc = "lead@example.org";
  f.from = "tavo@example.org";
  // The inner quotes test the replacement by blanks, which makes this one field differ after the
  // round trip.
  f.subject = "night \"run\"";
  f.body = "failed";
  std::string p;
  ASSERT_EQ(BuildMailParameters(f, &p), 0);
  EXPECT_EQ(p, "/T:ops@example.org /C:lead@example.org /F:tavo@example.org /S:\"night  run \" \"failed\"");
  MailForm back = MailFormFromParameters("", p, "");
  EXPECT_EQ(back.to, f.to);
  EXPECT_EQ(back.cc, f.cc);
  EXPECT_EQ(back.from, f.from);
  // One blank was there before and two come from the quotes, hence the double blank and the one at
  // the end.
  EXPECT_EQ(back.subject, "night  run ");
  EXPECT_EQ(back.body, "failed");
  MailForm file;
  file.messageFile = true;
  file.file = "/srv/mail.txt";
  ASSERT_EQ(BuildMailParameters(file, &p), 0);
  EXPECT_EQ(p, "/M:\"/srv/mail.txt\"");
  EXPECT_EQ(MailFormFromParameters("", p, "").file, "/srv/mail.txt");

  struct Case {
    const char* what;
    MailForm form;
    int message;
  };
  // Each copy spoils one field of a form that was accepted above, so no other check can answer
  // first.
  MailForm noTo = f;
  noTo.to.clear();
  MailForm noFrom = f;
  noFrom.from.clear();
  MailForm slash = f;
  slash.body = "/x";
  MailForm noSubject = f;
  noSubject.subject.clear();
  MailForm blank = f;
  blank.cc = "a b";
  MailForm noFile;
  noFile.messageFile = true;
  const Case kCases[] = {{"no To", noTo, 87},       {"no From", noFrom, 88},
                         {"slash body", slash, 89}, {"no subject", noSubject, 680},
                         {"blank", blank, 90},      {"no file", noFile, 91}};
  for (const Case& c : kCases) EXPECT_EQ(BuildMailParameters(c.form, &p), c.message) << c.what;
  // The same form passes once the question counts as answered, and the text then has no /S: part.
  noSubject.noSubjectAccepted = true;
  EXPECT_EQ(BuildMailParameters(noSubject, &p), 0);
  EXPECT_EQ(p, "/T:ops@example.org /C:lead@example.org /F:tavo@example.org \"failed\"");
  // Without a subject the first quote in the text opens the body.
  EXPECT_EQ(MailFormFromParameters("", p, "").body, "failed");
}

}  // namespace
}  // namespace designer
