// The string-search job ("FIND"): options /V, /C, /N, /I, the search text
// quoted as a string parameter, and the file (in double quotes when it
// holds a blank). Read back, an option is a word of just its two
// characters, since file names here begin with "/" too.
#pragma once

#include <string>

namespace designer {

struct FindForm {
  bool notMatching = false, count = false, lineNumbers = false, ignoreCase = false;
  std::string text;  // at most 64 characters
  std::string file;  // at most 255
};

FindForm FindFormFromParameters(const std::string& para);
// 0 with the text; 73 no search text, 74 no file, 75 longer than 255.
int BuildFindParameters(const FindForm& f, std::string* para);

}  // namespace designer
