// Test fixture: each test gets its own machine root (registry, event log,
// pipes, shared-memory namespace) and installation folder, removed after
// the test. Tests therefore run in parallel without sharing state.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tvtest {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets TAVO_MACHINE_ROOT to <tmp>/root and creates <tmp>/install as the
// installation folder; restores the previous root afterwards.
class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return root_; }
  const std::string& install_dir() const { return install_; }
  const std::string& tmp() const { return dir_.path(); }

  // The build's program folder (where the suite's programs and libraries are).
  static std::string BinDir();

 private:
  TempDir dir_;
  std::string root_;
  std::string install_;
  std::string saved_root_;
  bool had_root_ = false;
};

// A test's time limit in milliseconds for this build: ms times the build's
// TAVO_TEST_TIME_SCALE (larger in the sanitizer build, which runs slower).
// Only limits scale: what a test asserts about times stays as it is.
int TimeLimitMs(int ms);

// "LD_PRELOAD=<library>" for a child program's environment; in a sanitized
// build the sanitizer runtime comes first, as it must be the first library
// the program loads.
std::string PreloadVariable(const std::string& library);

// Removes a folder tree; used by the fixtures and by tests for clean-up.
void RemoveTree(const std::string& path);

// Writes a whole file; fails the test when it cannot.
void WriteFile(const std::string& path, const std::string& content);
// Reads a whole file, "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Runs body in a child process with a mount namespace of its own, in which
// a tmpfs of `size` (e.g. "512k") is mounted on the existing folder; the
// child's result (body's value, 0 to 99), or 100 and above when the
// namespace or the mount could not be made. Needs root. Call it before the
// test starts threads of its own.
int InSmallTmpfs(const std::string& folder, const char* size, const std::function<int()>& body);
// Writes blocks into the file until its disk is full.
void FillDisk(const std::string& file);

}  // namespace tvtest
