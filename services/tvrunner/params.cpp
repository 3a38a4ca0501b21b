// Parent-job parameters (%0 to %9) and $NAME$ variables in the command, the
// parameters and the working folder of a job.
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"

namespace runner {

namespace {

// Longest text, in bytes, that a replacement may produce; a reference whose value would pass it is
// left standing, and the text is not cut.
constexpr size_t kTextMax = 1024;

// Goes on behind the inserted value, so a value that contains `from` cannot loop. The first
// replacement that would pass the limit ends the work: with 1020 bytes, "%1" and an 8-byte word,
// 1020 - 2 + 8 = 1026, so the reference stays.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = platform::FindText(*text, from, pos)) != platform::npos) {
    if (text->size() - from.size() + to.size() > kTextMax) return;
    text->replace(pos, from.size(), to);
    pos += to.size();
  }
}

// One pass per word, lowest index first, so a "%1" inside the word put in for "%0" is expanded by
// the next pass. A reference without a word stays, and "%12" is read as "%1" followed by "2".
void ReplaceParentReferences(std::string* text, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size() && i < 10; ++i) {
    ReplaceAll(text, "%" + std::to_string(i), words[i]);
  }
}

}  // namespace

std::string TvReplaceParentReferences(const std::string& text, const std::vector<std::string>& words) {
  std::string t = text;
  ReplaceParentReferences(&t, words);
  return t;
}

// Double quotes group blanks and are dropped wherever they stand: a"b c"d gives the one word ab
// cd, and "" gives an empty word that keeps its place in the numbering. An unclosed quote runs to
// the end of the text.
std::vector<std::string> SplitWords(const std::string& text, size_t max_words) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size() && words.size() < max_words) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    while (i < text.size()) {
      char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      // Steps by whole characters, so that a byte inside a longer character is not taken for a
      // quote.
      size_t len = platform::CharLength(text, i);
      if (len == 1 && c == '"') {
        quoted = !quoted;
      } else {
        word.append(text, i, len);
      }
      i += len;
    }
    words.push_back(word);
  }
  return words;
}

bool TvHasParentReference(const std::string& text) {
  size_t pos = 0;
  while ((pos = platform::FindChar(text, '%', pos)) != platform::npos) {
    if (pos + 1 < text.size() && text[pos + 1] >= '0' && text[pos + 1] <= '9') return true;
    ++pos;
  }
  return false;
}

bool TvExpandParentParameters(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  if (opt->parent_job_no == 0 && opt->root_job_no == 0) return true;
  if (!TvHasParentReference(info->job_name) && !TvHasParentReference(info->parameters) &&
      !TvHasParentReference(info->work_folder)) {
    return true;
  }
  DWORD tries = cb->settings.RetryMaxCountOfGetJobStatus;
  std::string command, params;
  bool settled = false;
  // Asks again while the parent's own parameters still hold references, which would otherwise be
  // copied into this job unexpanded. A failed request ends the job's expansion at once; tries used
  // up, or set to 0, give kErrParentParams.
  for (DWORD i = 0; i < tries; ++i) {
    if (i > 0) SleepMs(cb->settings.RetryStartIntervalOfGetJobStatus);
    std::string user(platform::TrimBlanks(opt->user_name));
    DWORD r = ApiParentJobTexts(opt->server_name, opt->parent_job_no, user, &command, &params);
    if (r != 0) {
      env->error = r;
      return false;
    }
    if (params.empty()) return true;
    if (!TvHasParentReference(params)) {
      settled = true;
      break;
    }
  }
  if (!settled) {
    env->error = kErrParentParams;
    return false;
  }
  if (command.empty()) return true;
  // Word 0 is the first word of the parent's command, words 1 to 9 come from its parameters: "prog
  // /x" with "a b" gives %0 = prog, %1 = a, %2 = b.
  std::vector<std::string> words = SplitWords(command, 1);
  for (auto& w : SplitWords(params, 9)) words.push_back(w);
  TvTrace(kTraceBox, "[%ld]親ジョブパラメータ展開(語数:%zu)", static_cast<long>(opt->job_no), words.size());
  for (std::string* t : {&info->job_name, &info->parameters, &info->work_folder}) {
    if (!t->empty()) ReplaceParentReferences(t, words);
  }
  return true;
}

std::string TvExpandDollarText(const std::vector<std::string>& env, const std::string& original) {
  std::string text = original;
  size_t pos = 0;
  int rounds = 0;  // a value that names its own variable must not loop
  while (pos < text.size() && rounds < 256) {
    size_t open = platform::FindChar(text, '$', pos);
    if (open == platform::npos) break;
    size_t close = open + 1;
    bool stop = false;
    while (close < text.size() && text[close] != '$') {
      // A blank or quote before the closing "$" means that the opening one was plain text; the
      // search resumes from here.
      if (text[close] == ' ' || text[close] == '"') {
        stop = true;
        break;
      }
      close += platform::CharLength(text, close);
    }
    if (stop) {
      pos = close;
      continue;
    }
    if (close >= text.size()) break;
    std::string name = text.substr(open + 1, close - open - 1);
    const std::string* value = name.empty() ? nullptr : EnvGet(env, name);
    if (!value) {
      pos = close + 1;
      continue;
    }
    std::string ref = "$" + name + "$";
    size_t at = open;
    bool any = false;
    while ((at = platform::FindTextNoCase(text, ref, at)) != platform::npos) {
      if (text.size() - ref.size() + value->size() > kTextMax) break;
      text.replace(at, ref.size(), *value);
      at += value->size();
      any = true;
    }
    // The value did not fit. Without moving on, the same reference would be found forever, as
    // `rounds` has not grown.
    if (!any) {
      pos = close + 1;
      continue;
    }
    ++rounds;
    // Scans the inserted value again, so variables nest: with A = "$B$" and B = "x", "$A$" becomes
    // "$B$" and then "x".
    pos = open;
  }
  return text;
}

bool TvExpandDollarVariables(JobEnvironment* env, JobInfo* info) {
  for (std::string* t : {&info->job_name, &info->parameters, &info->work_folder}) {
    if (!t->empty()) *t = TvExpandDollarText(env->env, *t);
  }
  return true;
}

}  // namespace runner
