// The event jobs' parameters: an event receive box runs "TVCATCH" with
// [/N] [/T:seconds] event-ID, an event send box "TVEMIT" with [/N]
// [/S:server] [/Q:queue] event-ID ["message"]. Each option is known by its
// first two characters; the spelling read (short "/T:", long "/TIMEOUT:")
// is written back.
#pragma once

#include <string>
#include <vector>

#include "libs/common/jobnet/jobnet_model.h"

namespace designer {

struct EventForm {
  bool send = false;
  std::string name;
  std::string eventId;                // 1-4 letters or digits ("*" for receive)
  std::string timeout;                // receive: seconds, 1-7 digits, empty: none
  std::string server;                 // send: destination server, at most 15
  std::string queue;                  // send: destination queue; receive: the box's own
  std::string message;                // send: at most 64 characters
  bool watch = false, append = true;  // standard output watched, appended (else overwritten)
  std::string outfile;
  int startMethod = 0;       // 0 none, 1 service account, 2 logged-on user
  bool abnormalEnd = false;  // an exit code other than 0 takes the action
  int action = 0;            // the abnormal-end list's position (0-6)
  bool noLog = false, longNoLog = false, longTimeout = false, longServer = false, longQueue = false;
  bool parsed = true;  // every word of the text read was understood
};

EventForm EventFormFrom(const jobnet::BoxRecord& r);
// 0 stored; checked in this order: 66 a recovery action without its
// complete recovery job (the record's), 62 no event ID, 64 a time-out that is
// not digits or above 4294967 seconds (receive), 63 a bad event ID.
int StoreEventForm(const EventForm& f, jobnet::BoxRecord* r);

// Free text inside a parameter text (the message, the search text): each
// double quote takes a backslash before it, a trailing backslash a second
// one, and the whole stands between double quotes. Unquote gives the text
// back; false when a non-empty text does not begin and end with a quote.
std::string QuoteStringParameter(const std::string& text);
bool UnquoteStringParameter(const std::string& quoted, std::string* text);

// The words of a parameter text split at blanks, a quoted part kept whole:
// a double quote opens it, one followed by a blank or the end closes it.
// Each word with the offset where it starts.
struct QuotedWord {
  std::string text;
  std::size_t at = 0;
};
std::vector<QuotedWord> SplitQuotedWords(const std::string& text);

}  // namespace designer
