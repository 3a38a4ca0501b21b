// The field rules every CSV file of the schedule programs shares: CP932
// text, CR LF line ends, comma-separated fields that may be enclosed in
// double quotes, a quote inside a quoted field written twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvcsv {

// A field in double quotes, its quotes doubled.
std::string Quoted(std::string_view value);

// The fields of one line (without its line end). A quoted field keeps its
// commas and gives its doubled quotes back single; blanks around a field
// are dropped. False when a quoted field is not closed.
bool SplitFields(std::string_view line, std::vector<std::string>* fields);

// The lines of a text, without their CR LF (or LF) ends.
std::vector<std::string> SplitLines(std::string_view text);

// Blanks and tabs off both ends.
std::string Trim(std::string_view s);

// ASCII case-insensitive equality.
bool SameText(std::string_view a, std::string_view b);

// Pieces of a text split at blanks, empty pieces dropped.
std::vector<std::string> Words(std::string_view s);

// A date "yyyy/mm/dd" (at most 4, 2 and 2 digits) of 1994 to 2037 into
// year<<16|month<<8|day; false when it is not one.
bool ParseDate(std::string_view s, unsigned* word);
std::string FormatDate(unsigned word);

}  // namespace tvcsv
