// A host and message boxes of the tests' own for tvevsvcenv's rules.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/tvevsvcenv/evsvcenv.h"

namespace evsvcenv {

// A test steers this host through its public fields and reads back what was asked. Paths are
// matched as exact strings, so "C:\EM\LOG" and "C:\EM\LOG\" are different entries.
class FakeHost : public Host {
 public:
  std::string ComputerName() override { return computer; }
  std::string UserName() override { return "admin"; }
  // One bit shared by rights and mask is enough, but mask 256 also needs a bit of kRightChange.
  // Rights 0x003 and mask 256 share no bit, so the call returns 0 with *allowed false.
  DWORD CheckUser(const std::string& user, DWORD mask, bool* allowed) override {
    checks.push_back(user + ":" + std::to_string(mask));
    // The question is already in checks here, and *allowed keeps the caller's value.
    if (unreachable) return kApiUnreachable;
    *allowed = (rights & mask) != 0 && (mask != 256 || (rights & kRightChange));
    return 0;
  }
  bool ImagePath(const std::string& server, std::string* out) override {
    images_asked.push_back(server);
    if (image.empty()) return false;
    *out = image;
    return true;
  }
  bool Shares(const std::string&, std::vector<std::pair<std::string, std::string>>* out) override {
    *out = shares;
    return true;
  }
  DWORD Status(const std::string& path, bool* folder) override {
    *folder = folders.count(path) != 0;
    // A path in neither collection gives 2, the code ReadFile also gives for a missing file.
    return *folder || files.count(path) ? 0 : 2;
  }
  bool HeldOpen(const std::string& path) override { return held.count(path) != 0; }
  DWORD ReadFile(const std::string& path, std::string* text) override {
    auto it = files.find(path);
    if (it == files.end()) return 2;
    *text = it->second;
    return 0;
  }
  DWORD WriteFile(const std::string& path, const std::string& text) override {
    // A failed attempt counts too: with fail_write 2 the second call returns 5 and leaves the file
    // as it was, while -1 matches no call.
    if (++writes == fail_write) return 5;
    files[path] = text;
    return 0;
  }
  bool Discover(std::vector<std::string>* names, std::string* error) override {
    if (!library) {
      *error = kDllInitFailed;
      return false;
    }
    *names = found;
    return true;
  }

  std::string computer = "THISPC";
  DWORD rights = kRightChange | kRightLook;
  bool unreachable = false;
  std::string image = "D:\\EM\\bin\\tvevsvc.exe";
  std::vector<std::pair<std::string, std::string>> shares;
  std::map<std::string, std::string> files;
  std::set<std::string> folders, held;
  std::vector<std::string> checks, images_asked, found;
  bool library = true;
  int writes = 0, fail_write = -1;
};

class FakeUi : public Ui {
 public:
  void Show(int id, const std::string& insertion) override { shown.push_back({id, insertion}); }
  Answer Ask(int id) override {
    asked.push_back(id);
    // A question without a prepared answer is cancelled, yet it is in asked by then.
    if (answers.empty()) return Answer::Cancel;
    Answer a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::vector<int> Ids() const {
    std::vector<int> out;
    for (const auto& s : shown) out.push_back(s.first);
    return out;
  }
  std::vector<std::pair<int, std::string>> shown;
  std::vector<int> asked;
  std::vector<Answer> answers;
};

}  // namespace evsvcenv
