// The pickers of tests: each kind answers from its own script, in order
// (an empty script answers nullopt, cancelled), and every request is kept.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/pickers.h"

namespace platform::gui::testing {

class FakePickers : public Pickers {
 public:
  using Answer = std::optional<std::string>;

  std::optional<std::string> OpenFile(const FileRequest& request) override {
    opened.push_back(request);
    if (open_answers.empty() && open_rule) return open_rule(request);
    return Next(open_answers, request.start);
  }
  std::optional<std::string> SaveFile(const FileRequest& request) override {
    saved.push_back(request);
    if (save_answers.empty() && save_rule) return save_rule(request);
    return Next(save_answers, request.start);
  }
  std::optional<std::string> Folder(const FolderRequest& request) override {
    folders.push_back(request);
    if (folder_answers.empty() && folder_rule) return folder_rule(request);
    return Next(folder_answers, request.start);
  }
  std::optional<std::string> Item(const ItemRequest& request) override {
    items.push_back(request);
    if (item_answers.empty() && item_rule) return item_rule(request);
    return Next(item_answers, request.current);
  }

  // A scripted answer: a text, nullopt (cancelled), or a function of what
  // the request started at.
  struct Scripted {
    Scripted(const char* text) : answer(std::string(text)) {}
    Scripted(std::string text) : answer(std::move(text)) {}
    Scripted(std::nullopt_t) {}
    Scripted(std::function<Answer(const std::string& start)> f) : compute(std::move(f)) {}
    Answer answer;
    std::function<Answer(const std::string&)> compute;
  };
  std::deque<Scripted> open_answers, save_answers, folder_answers, item_answers;

  // What answers once the script has run out (unset: cancelled).
  std::function<Answer(const FileRequest&)> open_rule, save_rule;
  std::function<Answer(const FolderRequest&)> folder_rule;
  std::function<Answer(const ItemRequest&)> item_rule;

  std::vector<FileRequest> opened, saved;
  std::vector<FolderRequest> folders;
  std::vector<ItemRequest> items;

 private:
  static Answer Next(std::deque<Scripted>& script, const std::string& start) {
    if (script.empty()) return std::nullopt;
    Scripted s = std::move(script.front());
    script.pop_front();
    return s.compute ? s.compute(start) : s.answer;
  }
};

}  // namespace platform::gui::testing
