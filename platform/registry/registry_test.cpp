#include "platform/registry/registry.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/registry/product.h"
#include "platform/registry/remote.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

using tvtest::MachineRootTest;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Machine names padded in 17-byte slots inside a MULTI_SZ value, as the
// job queues keep them: not NUL-separated strings.
std::string Slots(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) {
    std::string slot = n;
    slot.resize(17, '\0');
    s += slot;
  }
  return s;
}

// A pipe (read end, write end), closed on exec; each end closes with its
// holder.
bool MakePipe(UniqueFd (&ends)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ends[0] = UniqueFd(fds[0]);
  ends[1] = UniqueFd(fds[1]);
  return true;
}

// Runs work in a child process, as another process of the machine would:
// whether it ended well.
bool InChild(const std::function<bool()>& work) {
  return tvtest::RunInChild([&] { return work() ? 0 : 1; }) == 0;
}

// Another process's write of one number.
bool SetDwordInChild(const std::string& path, const char* name, DWORD value) {
  return InChild([&] {
    RegKey k;
    return k.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS) == ERROR_SUCCESS &&
           k.SetDword(name, value) == ERROR_SUCCESS;
  });
}

class RegistryTest : public MachineRootTest {
 protected:
  RegKey MakeKey(const std::string& path, DWORD options = REG_OPTION_NON_VOLATILE) {
    RegKey k;
    EXPECT_EQ(k.Create(RegRoot::LocalMachine, path, options), ERROR_SUCCESS) << path;
    return k;
  }
};

TEST_F(RegistryTest, ValuesAreTypedAndByteExact) {
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  };
  const Case kCases[] = {
      {"MachineName", REG_MULTI_SZ, Slots({"SERVER01", "RUNNER-WITH-15CH", "M3"})},
      {"Text", REG_SZ, std::string("07.20\0", 6)},
      {"Unterminated", REG_SZ, "no terminator"},
      {"Expand", REG_EXPAND_SZ, std::string("%TEMP%\\x\0\0", 10)},
      {"List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
      {"Count", REG_DWORD, Bytes({0x1E, 0, 0, 0})},
      {"Big", REG_DWORD_BIG_ENDIAN, Bytes({0, 0, 1, 2})},
      {"Wide", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 0x80})},
      {"Blob", REG_BINARY, Bytes({0, 0xFF, 0, 0x5C, 0x22, 0})},
      {"Nothing", REG_NONE, ""},
      {"", REG_SZ, std::string("default value\0", 14)},
      {"ジョブ\"/名", REG_SZ, std::string("表示ソ\0", 7)},
  };
  RegKey key = MakeKey("SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1");
  for (const Case& c : kCases) {
    ASSERT_EQ(key.SetValue(c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS) << c.name;
  }
  RegKey again;
  ASSERT_EQ(again.Open(RegRoot::LocalMachine, "software\\halvik\\tavo\\jobqueue\\q1"), ERROR_SUCCESS);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DWORD type = 99, size = 12345;
    ASSERT_EQ(again.QueryValue(c.name, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    std::string buf(size + 4, '\x7F');
    DWORD got = static_cast<DWORD>(buf.size());
    ASSERT_EQ(again.QueryValue(c.name, &type, buf.data(), &got), ERROR_SUCCESS);
    EXPECT_EQ(buf.substr(0, got), c.data);
    EXPECT_EQ(buf.substr(got), std::string(4, '\x7F')) << "wrote past the data";
    if (!c.data.empty()) {
      DWORD shorter = static_cast<DWORD>(c.data.size() - 1);
      EXPECT_EQ(again.QueryValue(c.name, &type, buf.data(), &shorter), ERROR_MORE_DATA);
      EXPECT_EQ(shorter, c.data.size());
    }
  }
  // Enumeration returns the same values in the order they were set.
  for (DWORD i = 0; i < std::size(kCases); ++i) {
    std::string name, data;
    DWORD type = 0;
    ASSERT_EQ(again.EnumValue(i, &name, &type, &data), ERROR_SUCCESS) << i;
    EXPECT_EQ(name, kCases[i].name);
    EXPECT_EQ(type, kCases[i].type);
    EXPECT_EQ(data, kCases[i].data);
  }
  EXPECT_EQ(again.EnumValue(std::size(kCases), nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  std::vector<std::string> list;
  ASSERT_EQ(again.GetMultiString("List", &list), ERROR_SUCCESS);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "bc"}));
  DWORD n = 0;
  EXPECT_EQ(again.GetDword("Count", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 30u);
  EXPECT_EQ(again.GetDword("Big", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0x102u);
  std::string text;
  EXPECT_EQ(again.GetString("Text", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "07.20");
  EXPECT_EQ(again.GetString("Count", &text), ERROR_INVALID_DATA) << "wrong type is reported";
  EXPECT_EQ(again.GetDword("Missing", &n), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesIgnoreAsciiCaseOnlyAndKeepTheirSpelling) {
  struct Case {
    const char* created;
    const char* opened;  // nullptr: must not open
    const char* other;
  };
  const Case kCases[] = {
      {"\"SYSTEM", "\"system", "SYSTEM"}, {"a/b", "A/B", "a"}, {"Queue\"One\"", "QUEUE\"ONE\"", "Queue"},
      {"表示", "表示", "\x95\x7C"},      // 0x5C trail byte is no separator
      {"ソフト", "ソフト", "\x83\x7C"},  // nor folded ("ソ" is 83 5C)
      {"ａｂ", "ａｂ", "ＡＢ"},          // only ASCII letters fold
  };
  RegKey parent = MakeKey("SOFTWARE\\Halvik\\TAVO\\TavSecurity");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.created);
    RegKey k;
    DWORD disp = 0;
    ASSERT_EQ(k.Create(parent, c.created, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, DWORD{REG_CREATED_NEW_KEY});
    ASSERT_EQ(k.Create(parent, c.opened, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, DWORD{REG_OPENED_EXISTING_KEY});
    RegKey o;
    EXPECT_EQ(o.Open(parent, c.other), ERROR_FILE_NOT_FOUND);
  }
  for (DWORD i = 0; i < std::size(kCases); ++i) {
    std::string name;
    ASSERT_EQ(parent.EnumKey(i, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, kCases[i].created);
  }
  EXPECT_EQ(parent.EnumKey(std::size(kCases), static_cast<std::string*>(nullptr)), ERROR_NO_MORE_ITEMS);
  RegKey deep;
  ASSERT_EQ(deep.Open(RegRoot::LocalMachine, "Software\\HALVIK\\tavo\\tavsecurity\\\"SYSTEM", KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  EXPECT_EQ(RegKeyPath(deep), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\TAVO\\TavSecurity\\\"SYSTEM");
  // Value names fold the same way.
  ASSERT_EQ(deep.SetDword("*Everyone", 2), ERROR_SUCCESS);
  ASSERT_EQ(deep.SetDword("*EVERYONE", 3), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(deep.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 1u);
  std::string name;
  ASSERT_EQ(deep.EnumValue(0, &name, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, "*Everyone");
}

TEST_F(RegistryTest, EnumerationOrderEndAndShortBuffers) {
  RegKey key = MakeKey("SOFTWARE\\Halvik\\TAVO\\MACHINE");
  const char* kNames[] = {"ZULU", "alpha", "Mike"};
  for (const char* n : kNames) {
    RegKey k;
    ASSERT_EQ(k.Create(key, n), ERROR_SUCCESS);
  }
  ASSERT_EQ(key.SetDword("second", 2), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("first", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("SECOND", 22), ERROR_SUCCESS);  // keeps its place

  struct Case {
    DWORD index;
    DWORD buffer;
    DWORD result;
    DWORD size_after;
  };
  const Case kCases[] = {
      {0, 16, ERROR_SUCCESS, 4},  {1, 6, ERROR_SUCCESS, 5},         {1, 5, ERROR_MORE_DATA, 6},
      {2, 1, ERROR_MORE_DATA, 5}, {3, 16, ERROR_NO_MORE_ITEMS, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.index * 100 + c.buffer);
    char buf[16] = {};
    DWORD size = c.buffer;
    EXPECT_EQ(key.EnumKey(c.index, buf, &size), c.result);
    EXPECT_EQ(size, c.size_after);
    if (c.result == ERROR_SUCCESS) {
      EXPECT_STREQ(buf, kNames[c.index]);
    }
  }
  char name[16];
  DWORD name_size = sizeof name, type = 0, data = 0, data_size = 2;
  EXPECT_EQ(key.EnumValue(0, name, &name_size, &type, &data, &data_size), ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 4u);
  name_size = sizeof name;
  data_size = 4;
  ASSERT_EQ(key.EnumValue(0, name, &name_size, &type, &data, &data_size), ERROR_SUCCESS);
  EXPECT_STREQ(name, "second");
  EXPECT_EQ(data, 22u);
  EXPECT_EQ(key.EnumValue(2, name, &name_size, &type, &data, &data_size), ERROR_NO_MORE_ITEMS);

  RegKeyInfo info;
  ASSERT_EQ(key.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 3u);
  EXPECT_EQ(info.max_subkey_length, 5u);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.max_value_name_length, 6u);
  EXPECT_EQ(info.max_value_data_length, 4u);
}

TEST_F(RegistryTest, DeleteKeyDeleteTreeAndDeletedHandles) {
  RegKey top = MakeKey("SOFTWARE\\Halvik\\TAVO\\JOBQUEUE");
  RegKey q = MakeKey("SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1\\Sub\\Deeper");
  ASSERT_EQ(q.SetDword("x", 1), ERROR_SUCCESS);

  struct Case {
    const char* what;
    std::function<DWORD()> op;
    DWORD result;
  };
  const Case kCases[] = {
      {"key with subkeys", [&] { return top.DeleteKey("Q1"); }, ERROR_ACCESS_DENIED},
      {"missing key", [&] { return top.DeleteKey("Q9"); }, ERROR_FILE_NOT_FOUND},
      {"missing tree", [&] { return top.DeleteTree("Q9"); }, ERROR_FILE_NOT_FOUND},
      {"missing tree, flag", [&] { return top.DeleteTree("Q9", true); }, ERROR_SUCCESS},
      {"leaf key", [&] { return top.DeleteKey("Q1\\Sub\\Deeper"); }, ERROR_SUCCESS},
      {"handle of deleted key", [&] { return q.SetDword("y", 1); }, ERROR_KEY_DELETED},
      {"value of deleted key", [&] { return q.GetDword("x", nullptr); }, ERROR_KEY_DELETED},
      {"tree", [&] { return top.DeleteTree("q1"); }, ERROR_SUCCESS},
      {"tree again", [&] { return top.DeleteTree("Q1"); }, ERROR_FILE_NOT_FOUND},
      {"missing value", [&] { return top.DeleteValue("none"); }, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.op(), c.result) << c.what;
  RegKey gone;
  EXPECT_EQ(gone.Open(top, "Q1"), ERROR_FILE_NOT_FOUND);

  // A tree with "" clears the key but keeps it.
  RegKey a = MakeKey("SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\A\\B");
  ASSERT_EQ(top.SetDword("MaxJobQueCount", 26), ERROR_SUCCESS);
  ASSERT_EQ(top.DeleteTree(""), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(top.QueryInfo(&info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 0u);
  EXPECT_EQ(info.values, 0u);
  RegKey hklm;
  ASSERT_EQ(hklm.Open(RegRoot::LocalMachine, ""), ERROR_SUCCESS);
  EXPECT_EQ(hklm.DeleteKey(""), ERROR_ACCESS_DENIED) << "a root is never deleted";
}

TEST_F(RegistryTest, ReadOnlyHandleAndCurrentUser) {
  MakeKey("SOFTWARE\\Halvik\\TAVO");
  RegKey ro;
  ASSERT_EQ(ro.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(ro.SetDword("x", 1), ERROR_ACCESS_DENIED);
  RegKey cu;
  ASSERT_EQ(cu.Create(RegRoot::CurrentUser, "Software\\Test"), ERROR_SUCCESS);
  ASSERT_EQ(cu.SetDword("v", 7), ERROR_SUCCESS);
  RegKey viaUsers;
  ASSERT_EQ(viaUsers.Open(RegRoot::Users, "root\\Software\\Test"), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(viaUsers.GetDword("v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
}

TEST_F(RegistryTest, ModifyValueIsAtomicAcrossProcesses) {
  RegKey key = MakeKey("SOFTWARE\\Halvik\\TAVO\\TVOPSVC");
  constexpr int kChildren = 6;
  constexpr int kRounds = 80;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      RegKey k;
      if (k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\TVOPSVC", KEY_ALL_ACCESS) != 0) {
        _exit(100);
      }
      for (int i = 0; i < kRounds; ++i) {
        DWORD e = k.ModifyValue("Counter", [](bool exists, DWORD& type, std::string& data) {
          DWORD n = 0;
          if (exists) std::memcpy(&n, data.data(), 4);
          ++n;
          type = REG_DWORD;
          data.assign(reinterpret_cast<const char*>(&n), 4);
          return DWORD{ERROR_SUCCESS};
        });
        if (e != ERROR_SUCCESS) ++failures;
        RegKey own;
        std::string sub = "Child" + std::to_string(c);
        if (own.Create(k, sub) != ERROR_SUCCESS) ++failures;
        if (own.SetDword("V" + std::to_string(i), static_cast<DWORD>(i)) != ERROR_SUCCESS) {
          ++failures;
        }
      }
      _exit(failures > 99 ? 99 : failures);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in a child";
  }
  DWORD counter = 0;
  ASSERT_EQ(key.GetDword("Counter", &counter), ERROR_SUCCESS);
  EXPECT_EQ(counter, DWORD{kChildren * kRounds});
  for (int c = 0; c < kChildren; ++c) {
    RegKey own;
    ASSERT_EQ(own.Open(key, "Child" + std::to_string(c)), ERROR_SUCCESS);
    RegKeyInfo info;
    ASSERT_EQ(own.QueryInfo(&info), ERROR_SUCCESS);
    EXPECT_EQ(info.values, DWORD{kRounds});
  }
}

// Every read of this process sees what another process committed before it,
// whatever this process read before: values, missing values, key opens,
// enumerations and handles of keys deleted elsewhere.
// Changes made inside a transaction are committed together or not at all;
// inside it a call still gives its own result, reads see what it wrote,
// and another process sees nothing of it until it commits.
TEST_F(RegistryTest, ATransactionCommitsItsChangesTogether) {
  struct Case {
    const char* name;
    DWORD result;  // what the transaction's body returns
    bool kept;     // its changes stay
  } const kCases[] = {
      {"Committed", ERROR_SUCCESS, true},
      {"RolledBack", ERROR_INVALID_DATA, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("SOFTWARE\\Batch\\") + c.name;
    int other_saw = -1;
    DWORD r = RegistryTransaction([&]() -> DWORD {
      RegKey k;
      DWORD disposition = 0;
      EXPECT_EQ(k.Create(RegRoot::LocalMachine, path + "\\Sub", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &disposition),
                ERROR_SUCCESS);
      EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
      EXPECT_EQ(k.SetDword("One", 1), ERROR_SUCCESS);
      EXPECT_EQ(k.SetString("Two", "two"), ERROR_SUCCESS);
      RegKey parent;
      EXPECT_EQ(parent.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS), ERROR_SUCCESS);
      EXPECT_EQ(parent.DeleteKey("Missing"), ERROR_FILE_NOT_FOUND) << "a refused call refuses alone";
      DWORD v = 0;
      EXPECT_EQ(k.GetDword("One", &v), ERROR_SUCCESS);
      EXPECT_EQ(v, 1u) << "the transaction reads its own writes";
      EXPECT_EQ(RegistryTransaction([&] { return k.SetDword("Three", 3); }), ERROR_SUCCESS) << "nested";
      other_saw = tvtest::RunInChild([&] {
        RegKey seen;
        return seen.Open(RegRoot::LocalMachine, path + "\\Sub") == ERROR_FILE_NOT_FOUND ? 0 : 1;
      });
      return c.result;
    });
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(other_saw, 0) << "another process saw the transaction before its commit";
    RegKey k;
    DWORD e = k.Open(RegRoot::LocalMachine, path + "\\Sub");
    std::string two;
    DWORD three = 0;
    if (c.kept) {
      ASSERT_EQ(e, ERROR_SUCCESS);
      EXPECT_EQ(k.GetString("Two", &two), ERROR_SUCCESS);
      EXPECT_EQ(two, "two");
      EXPECT_EQ(k.GetDword("Three", &three), ERROR_SUCCESS);
      EXPECT_EQ(tvtest::RunInChild([&] {
                  RegKey seen;
                  DWORD v = 0;
                  return seen.Open(RegRoot::LocalMachine, path + "\\Sub") == ERROR_SUCCESS &&
                                 seen.GetDword("One", &v) == ERROR_SUCCESS && v == 1
                             ? 0
                             : 1;
                }),
                0);
    } else {
      EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);
      RegKey top;
      EXPECT_EQ(top.Open(RegRoot::LocalMachine, path), ERROR_FILE_NOT_FOUND) << "the keys it made are gone too";
    }
  }
}

TEST_F(RegistryTest, ReadsSeeOtherProcessesWritesAtOnce) {
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE";
  RegKey key = MakeKey(path);
  ASSERT_EQ(key.SetDword("GetJobInterval", 200), ERROR_SUCCESS);
  RegKey gone = MakeKey(path + "\\Gone");
  ASSERT_EQ(gone.SetDword("Left", 1), ERROR_SUCCESS);
  auto open_in_child = [&](const std::string& sub, const std::function<bool(RegKey&)>& write) {
    return InChild([&] {
      RegKey k;
      return k.Open(RegRoot::LocalMachine, sub, KEY_ALL_ACCESS) == ERROR_SUCCESS && write(k);
    });
  };
  for (DWORD round = 1; round <= 20; ++round) {
    // What this process knows before the other one writes.
    DWORD v = 0;
    ASSERT_EQ(key.GetDword("GetJobInterval", &v), ERROR_SUCCESS);
    ASSERT_EQ(key.GetDword("Round", &v), round == 1 ? DWORD{ERROR_FILE_NOT_FOUND} : ERROR_SUCCESS);
    RegKey sub;
    ASSERT_EQ(sub.Open(key, "Q" + std::to_string(round)), DWORD{ERROR_FILE_NOT_FOUND});
    std::string name;
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(key.EnumValue(1, &name, &type, &data), round == 1 ? DWORD{ERROR_NO_MORE_ITEMS} : ERROR_SUCCESS);

    ASSERT_TRUE(open_in_child(path, [&](RegKey& k) {
      RegKey q;
      return k.SetDword("GetJobInterval", round) == ERROR_SUCCESS && k.SetDword("Round", round) == ERROR_SUCCESS &&
             q.Create(k, "Q" + std::to_string(round)) == ERROR_SUCCESS;
    }));
    ASSERT_EQ(key.GetDword("GetJobInterval", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, round);
    ASSERT_EQ(key.GetDword("Round", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, round);
    EXPECT_EQ(sub.Open(key, "Q" + std::to_string(round)), ERROR_SUCCESS);
    ASSERT_EQ(key.EnumValue(1, &name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, "Round");

    ASSERT_TRUE(open_in_child(path, [](RegKey& k) { return k.DeleteValue("Round") == ERROR_SUCCESS; }));
    EXPECT_EQ(key.GetDword("Round", &v), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_EQ(key.EnumValue(1, &name, &type, &data), DWORD{ERROR_NO_MORE_ITEMS});
    ASSERT_TRUE(open_in_child(path, [round](RegKey& k) { return k.SetDword("Round", round) == ERROR_SUCCESS; }));
  }
  DWORD left = 0;
  ASSERT_EQ(gone.GetDword("Left", &left), ERROR_SUCCESS);
  ASSERT_TRUE(InChild([&] {
    RegKey k;
    return k.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS) == ERROR_SUCCESS &&
           k.DeleteTree("Gone") == ERROR_SUCCESS;
  }));
  EXPECT_EQ(gone.GetDword("Left", &left), DWORD{ERROR_KEY_DELETED});
  RegKey again;
  EXPECT_EQ(again.Open(key, "Gone"), DWORD{ERROR_FILE_NOT_FOUND});
}

// The stamp a reader keeps values under: the same while nothing is written,
// another after any committed write (this process's, another process's, a
// failed one's excepted), and none inside a read scope.
TEST_F(RegistryTest, StampChangesWithEveryCommittedWrite) {
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE";
  RegKey key = MakeKey(path);
  ASSERT_EQ(key.SetDword("GetJobInterval", 200), ERROR_SUCCESS);
  const std::string first = RegistryStamp();
  ASSERT_FALSE(first.empty());
  DWORD v = 0;
  ASSERT_EQ(key.GetDword("GetJobInterval", &v), ERROR_SUCCESS);
  EXPECT_EQ(RegistryStamp(), first) << "a read changed the stamp";

  ASSERT_EQ(key.SetDword("GetJobInterval", 201), ERROR_SUCCESS);
  const std::string second = RegistryStamp();
  EXPECT_NE(second, first) << "this process's write";

  ASSERT_TRUE(SetDwordInChild(path, "GetJobInterval", 202));
  EXPECT_NE(RegistryStamp(), second) << "another process's write";

  std::string inside = "unset";
  (void)RegistryRead([&]() -> DWORD {
    inside = RegistryStamp();
    return ERROR_SUCCESS;
  });
  EXPECT_TRUE(inside.empty());
}

// The stamp a reader can take inside a read scope: the state the scope
// reads, the same as outside while nothing is written, another once a
// write committed (before the scope, or by another process between two
// reads of the scope's tries); none in a transaction that writes.
TEST_F(RegistryTest, StateStampInsideAReadScope) {
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO";
  RegKey key = MakeKey(path);
  ASSERT_EQ(key.SetDword("EnableStdoutOption", 1), ERROR_SUCCESS);
  const std::string outside = RegistryStamp();
  ASSERT_FALSE(outside.empty());
  EXPECT_EQ(RegistryStateStamp(), outside);

  // One read scope: the value, with the scope's stamp before and after it.
  std::string before, after;
  DWORD v = 0;
  auto read = [&] {
    return RegistryRead([&]() -> DWORD {
      before = RegistryStateStamp();
      RegKey k;
      DWORD e = k.Open(RegRoot::LocalMachine, path, KEY_READ);
      if (e == ERROR_SUCCESS) e = k.GetDword("EnableStdoutOption", &v);
      after = RegistryStateStamp();
      return e;
    });
  };
  ASSERT_EQ(read(), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(before, outside);
  EXPECT_EQ(after, outside) << "a read changed the scope's stamp";

  // Another process's write: the next scope reads the new state and says so.
  ASSERT_TRUE(SetDwordInChild(path, "EnableStdoutOption", 0));
  ASSERT_EQ(read(), ERROR_SUCCESS);
  EXPECT_EQ(v, 0u);
  EXPECT_NE(after, outside);
  EXPECT_EQ(after, RegistryStamp());

  std::string in_write = "unset";
  ASSERT_EQ(RegistryTransaction([&]() -> DWORD {
              in_write = RegistryStateStamp();
              return ERROR_SUCCESS;
            }),
            ERROR_SUCCESS);
  EXPECT_TRUE(in_write.empty());
  std::string after_write = "unset";
  ASSERT_EQ(RegistryRead([&]() -> DWORD {
              RegKey k;
              DWORD e = k.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS);
              if (e == ERROR_SUCCESS) e = k.SetDword("EnableStdoutOption", 1);
              after_write = RegistryStateStamp();
              return e;
            }),
            ERROR_SUCCESS);
  EXPECT_TRUE(after_write.empty()) << "a scope that wrote knows no committed state";
}

// A value kept under a stamp, as the services keep their settings: read
// again only when the stamp taken before the read differs.
struct KeptNumber {
  std::string stamp;
  DWORD value = 0;
  bool keys = false;  // kept under RegistryKeysStamp
  int reads = 0;

  DWORD Get(const std::string& path, const char* name) {
    const std::string now = keys ? RegistryKeysStamp() : RegistryStamp();
    if (!now.empty() && now == stamp) return value;
    RegKey k;
    DWORD v = 0;
    EXPECT_EQ(k.Open(RegRoot::LocalMachine, path), ERROR_SUCCESS);
    EXPECT_EQ(k.GetDword(name, &v), ERROR_SUCCESS);
    ++reads;
    stamp = now;
    value = v;
    return v;
  }
};

// A stamp scope (one request, one job start) looks at the files once, and
// what it took lasts no longer than the scope or this thread's next write:
// another process's change between two scopes is read by the second, and a
// write of the scope's own is read back at once. Outside any scope every
// stamp looks, as ever. Both files are open here, so a stamp has two
// counters.
TEST_F(RegistryTest, AStampScopeLooksOnceAndKeepsNothingPastItsEndOrAWrite) {
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1";
  RegKey key = MakeKey(path);
  ASSERT_EQ(key.SetDword("ExecErrorRetryCount", 1), ERROR_SUCCESS);
  RegKey secret = MakeKey("SOFTWARE\\Halvik\\TAVO\\Secret", REG_OPTION_RESTRICTED);
  ASSERT_EQ(secret.SetString("Word", "w"), ERROR_SUCCESS);
  KeptNumber kept;
  const char* name = "ExecErrorRetryCount";
  std::string first;
  {
    RegistryStampScope request;
    EXPECT_EQ(kept.Get(path, name), 1u);
    first = RegistryStamp();
    // Another process's change during the scope: the scope is one look.
    ASSERT_TRUE(SetDwordInChild(path, name, 2));
    EXPECT_EQ(RegistryStamp(), first) << "a scope looked again";
    EXPECT_EQ(kept.Get(path, name), 1u);
    {
      RegistryStampScope nested;  // part of the outer one
      EXPECT_EQ(RegistryStamp(), first);
    }
    EXPECT_EQ(RegistryStamp(), first) << "a nested scope ended the outer one's look";
  }
  EXPECT_NE(RegistryStamp(), first);
  {
    RegistryStampScope next_request;
    EXPECT_EQ(kept.Get(path, name), 2u) << "a change before the scope was not seen";
    // This thread's own write inside the scope is read back at once.
    ASSERT_EQ(key.SetDword(name, 3), ERROR_SUCCESS);
    EXPECT_EQ(kept.Get(path, name), 3u) << "the scope's own write was not seen";
    ASSERT_EQ(RegistryTransaction([&] { return key.SetDword(name, 4); }), ERROR_SUCCESS);
    EXPECT_EQ(kept.Get(path, name), 4u) << "the scope's own transaction was not seen";
  }
  // Outside a scope: every stamp looks.
  ASSERT_TRUE(SetDwordInChild(path, name, 5));
  EXPECT_EQ(kept.Get(path, name), 5u);
  ASSERT_TRUE(SetDwordInChild(path, name, 6));
  EXPECT_EQ(kept.Get(path, name), 6u);
  // A scope that never asks takes nothing (a request that waits for its
  // header before it checks its caller).
  {
    RegistryStampScope waiting;
    ASSERT_TRUE(SetDwordInChild(path, name, 7));
    EXPECT_EQ(kept.Get(path, name), 7u);
  }
}

// The keys' stamp: one file, never equal to a stamp of both, and another
// after every change of the keys or of a plain key's values, whoever made
// it; inside a scope, what a look of both files took answers it too.
TEST_F(RegistryTest, TheKeysStampChangesWithEveryChangeOfTheKeys) {
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\SECURITY";
  RegKey key = MakeKey(path);
  ASSERT_EQ(key.SetDword("Mode", 1), ERROR_SUCCESS);
  RegKey secret = MakeKey("SOFTWARE\\Halvik\\TAVO\\Secret", REG_OPTION_RESTRICTED);
  ASSERT_EQ(secret.SetString("Word", "w"), ERROR_SUCCESS);
  ASSERT_FALSE(RegistryKeysStamp().empty());
  EXPECT_NE(RegistryKeysStamp(), RegistryStamp());
  auto in_child = [&](const std::function<bool(RegKey&)>& change) {
    return InChild([&] {
      RegKey k;
      return k.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS) == ERROR_SUCCESS && change(k);
    });
  };
  struct Case {
    const char* what;
    std::function<bool(RegKey&)> change;
  };
  const Case kCases[] = {
      {"a key made", [](RegKey& k) { return RegKey().Create(k, "SuccessAudit") == ERROR_SUCCESS; }},
      {"a key deleted", [](RegKey& k) { return k.DeleteKey("SuccessAudit") == ERROR_SUCCESS; }},
      {"a plain key's value", [](RegKey& k) { return k.SetDword("Mode", 2) == ERROR_SUCCESS; }},
      {"a plain key's value deleted", [](RegKey& k) { return k.DeleteValue("Mode") == ERROR_SUCCESS; }},
      {"a key made restricted",
       [](RegKey& k) { return RegKey().Create(k, "", REG_OPTION_RESTRICTED) == ERROR_SUCCESS; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string before = RegistryKeysStamp();
    ASSERT_TRUE(in_child(c.change));
    const std::string after = RegistryKeysStamp();
    EXPECT_NE(after, before);
    std::string scoped;
    {
      RegistryStampScope request;
      (void)RegistryStamp();  // a look at both files first
      scoped = RegistryKeysStamp();
    }
    EXPECT_EQ(scoped, after);
  }
  // A switch kept under the keys' stamp follows another process's turns.
  auto switch_on = [&] {
    RegKey k;
    return k.Open(RegRoot::LocalMachine, path + "\\SuccessAudit") == ERROR_SUCCESS;
  };
  std::string kept_stamp;
  bool kept_on = false;
  auto kept_switch = [&] {
    RegistryStampScope request;
    const std::string now = RegistryKeysStamp();
    if (now.empty() || now != kept_stamp) {
      kept_on = switch_on();
      kept_stamp = now;
    }
    return kept_on;
  };
  for (bool on : {true, false, true}) {
    ASSERT_TRUE(InChild([&] {
      RegKey k;
      if (k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
      return on ? RegKey().Create(k, "SECURITY\\SuccessAudit") == ERROR_SUCCESS
                : k.DeleteTree("SECURITY\\SuccessAudit") == ERROR_SUCCESS;
    }));
    EXPECT_EQ(kept_switch(), on);
  }
}

// A process that has only read since it opened the store answers from the
// copy taken at the open; a write by another process afterwards (to either
// file) must still be seen by its next read, and a key made meanwhile found.
TEST_F(RegistryTest, AReaderSeesWritesMadeAfterItsOpen) {
  RegKey plain = MakeKey("SOFTWARE\\Halvik\\TAVO\\Settings");
  ASSERT_EQ(plain.SetDword("Interval", 1), ERROR_SUCCESS);
  RegKey hidden = MakeKey("SOFTWARE\\Halvik\\TAVO\\Secret", REG_OPTION_RESTRICTED);
  ASSERT_EQ(hidden.SetString("Word", "one"), ERROR_SUCCESS);
  UniqueFd to_reader[2], to_writer[2];
  ASSERT_TRUE(MakePipe(to_reader));
  ASSERT_TRUE(MakePipe(to_writer));
  struct Step {
    const char* what;
    std::function<bool()> write;  // by this process, between two reads of the reader
    DWORD interval;
    const char* word;
    bool new_key;
  };
  const Step kSteps[] = {
      {"nothing written yet", nullptr, 1, "one", false},
      {"a value of the plain file", [&] { return plain.SetDword("Interval", 2) == ERROR_SUCCESS; }, 2, "one", false},
      {"a value of the restricted file", [&] { return hidden.SetString("Word", "two") == ERROR_SUCCESS; }, 2, "two",
       false},
      {"a new key",
       [&] {
         RegKey k;
         return k.Create(plain, "New") == ERROR_SUCCESS;
       },
       2, "two", true},
  };
  const std::size_t steps = sizeof kSteps / sizeof kSteps[0];
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The reader: a fresh process, as a command is.
    int failed = 0;
    for (std::size_t i = 0; i < steps; ++i) {
      char go = 0;
      if (::read(to_reader[0].get(), &go, 1) != 1) _exit(100);
      RegKey k, s, n;
      DWORD v = 0;
      std::string word;
      bool ok = k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Settings") == ERROR_SUCCESS &&
                k.GetDword("Interval", &v) == ERROR_SUCCESS && v == kSteps[i].interval &&
                s.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Secret") == ERROR_SUCCESS &&
                s.GetString("Word", &word) == ERROR_SUCCESS && word == kSteps[i].word &&
                (n.Open(k, "New") == ERROR_SUCCESS) == kSteps[i].new_key;
      if (!ok && failed == 0) failed = static_cast<int>(i) + 1;
      if (::write(to_writer[1].get(), "r", 1) != 1) _exit(101);
    }
    _exit(failed);
  }
  for (std::size_t i = 0; i < steps; ++i) {
    SCOPED_TRACE(kSteps[i].what);
    if (kSteps[i].write) {
      EXPECT_TRUE(kSteps[i].write());
    }
    ASSERT_EQ(::write(to_reader[1].get(), "w", 1), 1);
    char done = 0;
    ASSERT_EQ(::read(to_writer[0].get(), &done, 1), 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "first step the reader got wrong: "
                                    << (WEXITSTATUS(status) > 0 && WEXITSTATUS(status) <= static_cast<int>(steps)
                                            ? kSteps[WEXITSTATUS(status) - 1].what
                                            : "none");
}

// What a read scope reads is one state of the registry: a write by another
// process that commits while the scope is answering from the answers this
// process kept does not give it half the old state and half the new.
TEST_F(RegistryTest, AReadScopeReadsOneState) {
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\Pair";
  RegKey key = MakeKey(path);
  ASSERT_EQ(key.SetDword("First", 1), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword("Second", 1), ERROR_SUCCESS);
  DWORD v = 0;
  ASSERT_EQ(key.GetDword("First", &v), ERROR_SUCCESS);  // now a kept answer
  int tries = 0;
  DWORD first = 0, second = 0;
  DWORD r = RegistryRead([&]() -> DWORD {
    ++tries;
    DWORD e = key.GetDword("First", &first);
    if (tries == 1) {
      // Another process changes both values at once.
      pid_t pid = ::fork();
      if (pid == 0) {
        RegKey k;
        bool ok = k.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS) == ERROR_SUCCESS &&
                  RegistryTransaction([&] {
                    return k.SetDword("First", 2) == ERROR_SUCCESS && k.SetDword("Second", 2) == ERROR_SUCCESS
                               ? DWORD{ERROR_SUCCESS}
                               : DWORD{ERROR_GEN_FAILURE};
                  }) == ERROR_SUCCESS;
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (e == ERROR_SUCCESS) e = key.GetDword("Second", &second);
    return e;
  });
  ASSERT_EQ(r, ERROR_SUCCESS);
  EXPECT_EQ(first, second) << "the scope read " << first << " and " << second;
  EXPECT_EQ(second, 2u);
}

// Readers look at the journal before every read (for a writer that died
// mid-way) and leave it as it is: the file is not changed (its inode's
// change time stays), also when the reader is root.
TEST_F(RegistryTest, ReadersLeaveTheJournalAsItIs) {
  RegKey key = MakeKey("SOFTWARE\\Halvik\\TAVO\\Journal");
  ASSERT_EQ(key.SetDword("Written", 1), ERROR_SUCCESS);
  const std::string journal = root() + "/registry.db-journal";
  struct stat before {};
  ASSERT_EQ(::stat(journal.c_str(), &before), 0);
  // Beyond the file system's clock step, so that a change shows.
  ::usleep(30000);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A fresh process, as a command is: its open and two read transactions.
    RegKey k;
    DWORD v = 0;
    bool ok = k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Journal") == ERROR_SUCCESS &&
              k.GetDword("Written", &v) == ERROR_SUCCESS && v == 1 && k.GetDword("Missing", &v) == ERROR_FILE_NOT_FOUND;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DWORD v = 0;
  ASSERT_EQ(key.GetDword("Missing", &v), DWORD{ERROR_FILE_NOT_FOUND});
  struct stat after {};
  ASSERT_EQ(::stat(journal.c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

// The descriptors this process holds on path, each with whether it may
// write.
std::map<int, bool> DescriptorsOf(const std::string& path) {
  std::map<int, bool> writable;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != path) continue;
    int flags = ::fcntl(fd, F_GETFL);
    writable[fd] = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  }
  return writable;
}

// A process that said it reads mostly (a command that submits a job) reads
// the administrators' files themselves, read-only: it sees every commit of
// other processes, takes restricted keys on demand, and its first write
// goes through, its keys still valid and the copy for readers brought up
// to date. From a machine root without a store, its write makes one.
TEST_F(RegistryTest, AReadMostlyProcessReadsTheStoreReadOnlyAndStillWrites) {
  const std::string db = root() + "/registry.db";
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\Mostly";
  auto open = [&](RegKey* k, const std::string& name = "") {
    return k->Open(RegRoot::LocalMachine, path + name, KEY_ALL_ACCESS) == ERROR_SUCCESS;
  };
  ASSERT_EQ(tvtest::RunInChild([&]() -> int {
              RegistryReadMostly();
              RegKey k;
              if (k.Create(RegRoot::LocalMachine, path) != ERROR_SUCCESS) return 1;
              return k.SetDword("Count", 1) == ERROR_SUCCESS ? 0 : 2;
            }),
            0)
      << "no store yet: the first write makes it";
  {
    RegKey hidden = MakeKey(path + "\\Hidden", REG_OPTION_RESTRICTED);
    ASSERT_EQ(hidden.SetString("Word", "one"), ERROR_SUCCESS);
  }
  int rc = tvtest::RunInChild([&]() -> int {
    RegistryReadMostly();
    const std::map<int, bool> inherited = DescriptorsOf(db);  // the test's own
    RegKey k, h;
    DWORD v = 0;
    std::string w;
    if (!open(&k) || k.GetDword("Count", &v) != ERROR_SUCCESS || v != 1) return 1;
    if (!open(&h, "\\Hidden") || h.GetString("Word", &w) != ERROR_SUCCESS || w != "one") return 2;
    size_t own = 0;
    for (const auto& [fd, rw] : DescriptorsOf(db)) {
      if (inherited.count(fd) != 0) continue;
      if (rw) return 3;  // the store held read-write by a reader
      ++own;
    }
    if (own == 0) return 4;  // not the store itself
    if (!SetDwordInChild(path, "Count", 2)) return 5;
    if (k.GetDword("Count", &v) != ERROR_SUCCESS || v != 2) return 6;  // another's commit, seen
    if (k.SetDword("Count", 3) != ERROR_SUCCESS) return 7;
    if (k.GetDword("Count", &v) != ERROR_SUCCESS || v != 3) return 8;
    return h.SetString("Word", "two") == ERROR_SUCCESS ? 0 : 9;
  });
  ASSERT_EQ(rc, 0);
  RegKey k;
  ASSERT_TRUE(open(&k));
  DWORD v = 0;
  EXPECT_EQ(k.GetDword("Count", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
  // The plain readers' copy holds the write.
  const std::string copy = tvtest::ReadFile(root() + "/registry-public/registry.db");
  EXPECT_EQ(copy, tvtest::ReadFile(db));
}

// A writer that dies inside a transaction big enough to have written
// pages of the file leaves a journal that only a writer may roll back. A
// process that reads mostly, its store opened read-only before that, reads
// the state before the dead writer's transaction, as every other reader.
TEST_F(RegistryTest, AReadMostlyProcessRollsBackWhatADeadWriterLeft) {
  const std::string path = "SOFTWARE\\Halvik\\TAVO\\Dying";
  const std::string before(4 << 20, 'a');
  {
    RegKey k = MakeKey(path);
    ASSERT_EQ(k.SetString("Big", before), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("Count", 1), ERROR_SUCCESS);
  }
  const std::string journal = root() + "/registry.db-journal";
  int rc = tvtest::RunInChild([&]() -> int {
    RegistryReadMostly();
    RegKey k;
    DWORD v = 0;
    if (k.Open(RegRoot::LocalMachine, path) != ERROR_SUCCESS || k.GetDword("Count", &v) != ERROR_SUCCESS || v != 1)
      return 1;
    const bool died = InChild([&] {
      (void)RegistryTransaction([&]() -> DWORD {
        RegKey w;
        if (w.Open(RegRoot::LocalMachine, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) return ERROR_GEN_FAILURE;
        (void)w.SetDword("Count", 2);
        (void)w.SetString("Big", std::string(4 << 20, 'b'));
        ::_exit(0);  // in the middle of the transaction
      });
      return false;
    });
    if (!died) return 2;
    // The journal is hot: its header is a live one.
    const std::string head = tvtest::ReadFile(journal).substr(0, 8);
    if (head != std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8)) return 3;
    std::string big;
    if (k.GetDword("Count", &v) != ERROR_SUCCESS || v != 1) return 4;
    if (k.GetString("Big", &big) != ERROR_SUCCESS || big != before) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  RegKey k;
  ASSERT_EQ(k.Open(RegRoot::LocalMachine, path), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(k.GetDword("Count", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1u);
}

// An administrator's process attaches the restricted file only when it
// first needs it, whatever it is doing then: a lone read, a read scope
// that has read plain keys already, a transaction that has written to the
// plain file. Until then a damaged restricted file stands in the way of
// nothing; once needed, it is reported, never read as empty.
TEST_F(RegistryTest, TheRestrictedFileIsAttachedAtItsFirstUse) {
  RegKey plain = MakeKey("SOFTWARE\\Halvik\\TAVO\\Plain");
  ASSERT_EQ(plain.SetDword("Count", 1), ERROR_SUCCESS);
  RegKey hidden = MakeKey("SOFTWARE\\Halvik\\TAVO\\Hidden", REG_OPTION_RESTRICTED);
  ASSERT_EQ(hidden.SetString("Word", "one"), ERROR_SUCCESS);
  auto open = [](const char* name, RegKey* k) {
    return k->Open(RegRoot::LocalMachine, std::string("SOFTWARE\\Halvik\\TAVO\\") + name, KEY_ALL_ACCESS) ==
           ERROR_SUCCESS;
  };
  struct Case {
    const char* what;
    std::function<int()> body;  // in a fresh process; 0 when right
  };
  const Case kCases[] = {
      {"a lone read after plain ones",
       [&] {
         RegKey p, h;
         DWORD v = 0;
         std::string w;
         if (!open("Plain", &p) || p.GetDword("Count", &v) != ERROR_SUCCESS || v != 1) return 1;
         if (!open("Hidden", &h) || h.GetString("Word", &w) != ERROR_SUCCESS) return 2;
         return w == "one" ? 0 : 3;
       }},
      {"a read scope",
       [&] {
         RegKey p, h;
         if (!open("Plain", &p) || !open("Hidden", &h)) return 1;
         DWORD v = 0;
         std::string w;
         int tries = 0;
         DWORD r = RegistryRead([&]() -> DWORD {
           ++tries;
           DWORD e = p.GetDword("Count", &v);
           if (e == ERROR_SUCCESS) e = h.GetString("Word", &w);
           return e;
         });
         return r == ERROR_SUCCESS && v == 1 && w == "one" && tries <= 2 ? 0 : 2;
       }},
      {"a transaction that wrote plain values first",
       [&] {
         RegKey p, h;
         if (!open("Plain", &p) || !open("Hidden", &h)) return 1;
         DWORD r = RegistryTransaction([&]() -> DWORD {
           DWORD e = p.SetDword("Count", 2);
           if (e == ERROR_SUCCESS) e = h.SetString("Word", "two");
           return e;
         });
         return r == ERROR_SUCCESS ? 0 : 2;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tvtest::RunInChild(c.body), 0);
  }
  DWORD v = 0;
  std::string w;
  EXPECT_EQ(plain.GetDword("Count", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(hidden.GetString("Word", &w), ERROR_SUCCESS);
  EXPECT_EQ(w, "two");

  const std::string file = root() + "/registry-restricted.db";
  tvtest::WriteFile(file, std::string(8192, 'x'));
  ::unlink((file + "-journal").c_str());
  int rc = tvtest::RunInChild([&]() -> int {
    RegKey p, h;
    DWORD n = 0;
    std::string word;
    if (!open("Plain", &p) || p.GetDword("Count", &n) != ERROR_SUCCESS || n != 2) return 1;
    if (!open("Hidden", &h)) return 2;
    if (h.GetString("Word", &word) != ERROR_REGISTRY_CORRUPT) return 3;
    if (RegistryLastMessage().find(file) == std::string::npos) return 4;
    // Asked again, it is still reported, and plain keys still read.
    if (h.GetString("Word", &word) != ERROR_REGISTRY_CORRUPT) return 5;
    return p.GetDword("Count", &n) == ERROR_SUCCESS ? 0 : 6;
  });
  EXPECT_EQ(rc, 0);
}

class RegistryRightsTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    TV_REQUIRE(::geteuid() == 0) << "needs root to switch users";
    TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getpwnam("tavoadmin") != nullptr &&
               ::getgrnam("tavoadm") != nullptr)
        << "test users are missing (scripts/daemons start-test-deps)";
    ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
    RegKey product = MakeKey("SOFTWARE\\Halvik\\TAVO");
    ASSERT_EQ(product.SetString("PathName", install_dir()), ERROR_SUCCESS);
    RegKey logdb = MakeKey("SOFTWARE\\Halvik\\TAVO\\LogDB", REG_OPTION_RESTRICTED);
    ASSERT_EQ(logdb.SetString("AuthStr", "s3cret-pass"), ERROR_SUCCESS);
    RegKey inner = MakeKey("SOFTWARE\\Halvik\\TAVO\\LogDB\\Inner");
    ASSERT_EQ(inner.SetString("Also", "hidden"), ERROR_SUCCESS);
  }
};

// A plain user reads ordinary keys, and can neither write nor read the
// restricted key, through the API or by opening the files directly.
TEST_F(RegistryRightsTest, PlainUserReadsButNeverWritesOrSeesRestricted) {
  const std::string restricted_file = root() + "/registry-restricted.db";
  int rc = tvtest::RunAs("tavouser", [&]() -> int {
    RegKey product;
    if (product.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO") != ERROR_SUCCESS) return 1;
    std::string path;
    if (product.GetString("PathName", &path) != ERROR_SUCCESS || path != install_dir()) return 2;
    RegKey rw;
    if (rw.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", KEY_ALL_ACCESS) != ERROR_ACCESS_DENIED) {
      return 3;
    }
    RegKey created;
    if (created.Create(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\New") != ERROR_ACCESS_DENIED) {
      return 4;
    }
    RegKey existing;
    if (existing.Create(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO", 0, KEY_READ) != ERROR_SUCCESS) {
      return 5;
    }
    RegKey logdb;
    if (logdb.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\LogDB") != ERROR_ACCESS_DENIED) {
      return 6;
    }
    if (logdb.Open(product, "LogDB\\Inner") != ERROR_ACCESS_DENIED) return 7;
    std::string name;
    if (product.EnumKey(0, &name) != ERROR_SUCCESS || name != "LogDB") return 8;
    int fd = ::open(restricted_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return 9;
    int main_fd = ::open((root() + "/registry.db").c_str(), O_RDWR | O_CLOEXEC);
    if (main_fd >= 0 || errno != EACCES) return 10;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "step that failed";
}

TEST_F(RegistryRightsTest, AdministratorGroupMemberReadsAndWrites) {
  int rc = tvtest::RunAs("tavoadmin", [&]() -> int {
    RegKey logdb;
    if (logdb.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\LogDB", KEY_ALL_ACCESS) != ERROR_SUCCESS) {
      return 1;
    }
    std::string secret;
    if (logdb.GetString("AuthStr", &secret) != ERROR_SUCCESS || secret != "s3cret-pass") return 2;
    if (logdb.SetString("DSN", "jobs") != ERROR_SUCCESS) return 3;
    RegKey q;
    if (q.Create(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1") != ERROR_SUCCESS) {
      return 4;
    }
    if (q.SetDword("Priority", 3) != ERROR_SUCCESS) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "step that failed";
  RegKey q;
  ASSERT_EQ(q.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\Q1"), ERROR_SUCCESS);
  DWORD p = 0;
  EXPECT_EQ(q.GetDword("Priority", &p), ERROR_SUCCESS);
  EXPECT_EQ(p, 3u);
}

TEST_F(RegistryRightsTest, RestrictingAnExistingKeyMovesItsValues) {
  RegKey plain = MakeKey("SOFTWARE\\Halvik\\TAVO\\Parameters");
  ASSERT_EQ(plain.SetString("Password", "pw"), ERROR_SUCCESS);
  RegKey again = MakeKey("SOFTWARE\\Halvik\\TAVO\\Parameters", REG_OPTION_RESTRICTED);
  std::string pw;
  EXPECT_EQ(again.GetString("Password", &pw), ERROR_SUCCESS);
  EXPECT_EQ(pw, "pw");
  // The value's bytes are no longer in the world-readable file.
  EXPECT_EQ(tvtest::ReadFile(root() + "/registry.db").find("s3cret-pass"), std::string::npos);
  int rc = tvtest::RunAs("tavouser", [&]() -> int {
    RegKey k;
    return k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Parameters") == ERROR_ACCESS_DENIED ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// A plain user's process that holds a read lock on every byte of every
// file of the machine root it can open, as long as it lives: SQLite's
// lock bytes, a journal's, a copy's. Ready once Held() gave true.
class LockHolder {
 public:
  LockHolder(const char* user, const std::string& root) {
    if (!MakePipe(report_) || !MakePipe(hold_)) return;
    pid_ = tvtest::StartAs(user, [this, root] {
      report_[0] = UniqueFd();
      hold_[1] = UniqueFd();
      char held = 0;
      for (const char* name : {"registry.db", "registry.db-journal", "registry-public/registry.db",
                               "registry-restricted.db", "registry-restricted.db-journal", "registry.db-checked"}) {
        const int fd = ::open((root + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct flock l {};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;  // from 0 to every byte past the end
        if (::fcntl(fd, F_OFD_SETLKW, &l) == 0) ++held;
      }
      if (::write(report_[1].get(), &held, 1) != 1) return 1;
      char c;
      (void)!::read(hold_[0].get(), &c, 1);  // until the test is done
      return 0;
    });
    report_[1] = UniqueFd();
    hold_[0] = UniqueFd();
  }
  // The holder ends once the hold pipe is closed; the report pipe closes
  // after the holder was collected.
  ~LockHolder() {
    hold_[1] = UniqueFd();
    if (pid_ > 0) (void)tvtest::WaitChild(pid_);
  }
  // How many files it holds locks on, or -1 when it did not get there.
  int Held() {
    char n = 0;
    return pid_ > 0 && ::read(report_[0].get(), &n, 1) == 1 ? n : -1;
  }

 private:
  UniqueFd report_[2];
  UniqueFd hold_[2];
  pid_t pid_ = -1;
};

// Runs work in a child that a stuck lock ends (SIGALRM) instead of the
// test: whether it ended well in time.
bool InChildWithin(unsigned seconds, const std::function<bool()>& work) {
  return tvtest::RunInChild([&] {
           ::alarm(seconds);
           return work() ? 0 : 1;
         }) == 0;
}

TEST_F(RegistryRightsTest, APlainUsersLocksDelayNoWriteAndHisReadsGoOn) {
  {
    RegKey k = MakeKey("SOFTWARE\\Halvik\\TAVO\\Held");
    ASSERT_EQ(k.SetDword("Round", 0), ERROR_SUCCESS);
  }
  LockHolder holder("tavouser", root());
  ASSERT_GE(holder.Held(), 0) << "the plain user's holder did not start";
  // Another process of root's, and an administrator who is no root, write
  // at once; the plain user's next process reads what they wrote.
  for (DWORD round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const char* writer = round == 1 ? "root" : "tavoadmin";
    auto write = [&] {
      RegKey k;
      return k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Held", KEY_ALL_ACCESS) == ERROR_SUCCESS &&
             k.SetDword("Round", round) == ERROR_SUCCESS;
    };
    if (round == 1) {
      EXPECT_TRUE(InChildWithin(60, write)) << "root's write waited for the plain user's locks";
    } else {
      EXPECT_EQ(tvtest::RunAs(writer,
                              [&] {
                                ::alarm(60);
                                return write() ? 0 : 1;
                              }),
                0)
          << "the administrator's write waited for the plain user's locks";
    }
    EXPECT_EQ(tvtest::RunAs("tavouser",
                            [&] {
                              ::alarm(60);
                              RegKey k;
                              DWORD v = 0;
                              return k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Held") == ERROR_SUCCESS &&
                                             k.GetDword("Round", &v) == ERROR_SUCCESS && v == round
                                         ? 0
                                         : 1;
                            }),
              0)
        << "the plain user's read";
  }
  // The store itself is no file of his to open.
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// A plain user's process that reads before and after writes of others sees
// each of them (every commit replaces the copy he reads).
TEST_F(RegistryRightsTest, APlainUsersLongReaderSeesLaterWrites) {
  {
    RegKey k = MakeKey("SOFTWARE\\Halvik\\TAVO\\Later");
    ASSERT_EQ(k.SetDword("N", 0), ERROR_SUCCESS);
  }
  UniqueFd ask[2], told[2];
  ASSERT_TRUE(MakePipe(ask));
  ASSERT_TRUE(MakePipe(told));
  const pid_t reader = tvtest::StartAs("tavouser", [&] {
    ask[1] = UniqueFd();
    told[0] = UniqueFd();
    ::alarm(120);
    RegKey k;
    if (k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Later") != ERROR_SUCCESS) return 1;
    // Each byte asks for the value, whose low byte goes back.
    char c;
    while (::read(ask[0].get(), &c, 1) == 1) {
      DWORD v = 0xFF;
      (void)k.GetDword("N", &v);
      const char out = static_cast<char>(v);
      if (::write(told[1].get(), &out, 1) != 1) return 2;
    }
    return 0;
  });
  ask[0] = UniqueFd();
  told[1] = UniqueFd();
  ASSERT_GT(reader, 0);
  auto read = [&] {
    char c = 'r';
    if (::write(ask[1].get(), &c, 1) != 1 || ::read(told[0].get(), &c, 1) != 1) return -1;
    return static_cast<int>(static_cast<unsigned char>(c));
  };
  EXPECT_EQ(read(), 0);
  for (DWORD n : {1u, 2u, 3u}) {
    ASSERT_TRUE(SetDwordInChild("SOFTWARE\\Halvik\\TAVO\\Later", "N", n));
    EXPECT_EQ(read(), static_cast<int>(n)) << "after the write of " << n;
  }
  {
    RegKey k;
    ASSERT_EQ(k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Later", KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword("N", 7), ERROR_SUCCESS);  // this process's own store
  }
  EXPECT_EQ(read(), 7);
  ask[1] = UniqueFd();  // the reader's read sees the end
  EXPECT_EQ(tvtest::WaitChild(reader), 0);
  told[0] = UniqueFd();
}

TEST_F(RegistryTest, DamagedFileIsReportedWithItsName) {
  {
    RegKey k = MakeKey("SOFTWARE\\Halvik\\TAVO");
    ASSERT_EQ(k.SetString("PathName", std::string(5000, 'p')), ERROR_SUCCESS);
    RegKey other = MakeKey("SOFTWARE\\Other");
    ASSERT_EQ(other.SetString("Big", std::string(20000, 'q')), ERROR_SUCCESS);
  }
  const std::string good = tvtest::ReadFile(root() + "/registry.db");
  ASSERT_GT(good.size(), 4096u);
  // An open of the good file leaves the record of its checked content: a
  // damaged file of the same size must not pass for it.
  ASSERT_EQ(tvtest::RunInChild([] {
              RegKey k;
              return k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO") == ERROR_SUCCESS ? 0 : 1;
            }),
            0);
  ASSERT_EQ(::access((root() + "/registry.db-checked").c_str(), F_OK), 0);
  struct Case {
    const char* what;
    std::string content;
  };
  std::string scrambled = good;
  for (size_t i = 1024; i < scrambled.size(); i += 7) scrambled[i] = static_cast<char>(0xA5);
  // An overflow page of the other key's value pointing past the file's
  // end: only the check of every page finds it, no read of the TAVO key
  // passes through it.
  std::string bad_chain = good;
  for (size_t page = 4096; page + 4096 <= bad_chain.size(); page += 4096) {
    if (bad_chain.compare(page + 4, 64, std::string(64, 'q')) == 0) {
      bad_chain.replace(page, 4, std::string("\x00\x00\xFF\xFF", 4));
      break;
    }
  }
  ASSERT_NE(bad_chain, good);
  const Case kCases[] = {
      {"a damaged page that no read passes through", bad_chain},
      {"garbage", std::string(8192, 'x')},
      {"empty", ""},
      {"scrambled pages", scrambled},
      {"cut short", good.substr(0, good.size() / 2)},
  };
  for (const Case& c : kCases) {
    // A process that reads mostly skips the check of every page: the
    // damage its reads meet is reported all the same.
    for (bool read_mostly : {false, true}) {
      if (read_mostly && c.content == bad_chain) continue;
      SCOPED_TRACE(std::string(c.what) + (read_mostly ? ", a process that reads mostly" : ""));
      // Each case runs in a fresh child: a process keeps its open store.
      const std::string file = root() + "/registry.db";
      tvtest::WriteFile(file, c.content);
      ::unlink((file + "-journal").c_str());
      int rc = tvtest::RunInChild([&]() -> int {
        if (read_mostly) RegistryReadMostly();
        RegKey k;
        DWORD e = k.Open(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO");
        std::string path;
        if (e == ERROR_SUCCESS) e = k.GetString("PathName", &path);
        if (e != ERROR_REGISTRY_CORRUPT) return 1;
        if (RegistryLastMessage().find(file) == std::string::npos) return 2;
        return 0;
      });
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST_F(RegistryTest, OtherMachinesGoThroughTheTransport) {
  RegKey k;
  EXPECT_EQ(ConnectRegistry("\\\\OTHERHOST", RegRoot::LocalMachine, &k), ERROR_BAD_NETPATH);
  std::string asked;
  SetRemoteRegistryTransport([&](const std::string& machine, std::shared_ptr<RegistryBackend>* out) {
    asked = machine;
    *out = OpenLocalRegistryAs(0, {});  // stands for the other machine's registry
    return DWORD{ERROR_SUCCESS};
  });
  ASSERT_EQ(ConnectRegistry("\\\\OTHERHOST", RegRoot::LocalMachine, &k), ERROR_SUCCESS);
  EXPECT_EQ(asked, "OTHERHOST");
  RegKey sub;
  EXPECT_EQ(sub.Create(k, "SOFTWARE\\Remote"), ERROR_SUCCESS);
  SetRemoteRegistryTransport(nullptr);
  EXPECT_EQ(ConnectRegistry("OTHERHOST", RegRoot::LocalMachine, &k), ERROR_BAD_NETPATH);
  RegKey local;
  ASSERT_EQ(ConnectRegistry("", RegRoot::LocalMachine, &local), ERROR_SUCCESS);
  EXPECT_EQ(sub.Open(local, "software\\remote"), ERROR_SUCCESS);

  // A peer acting for a plain user gets that user's rights.
  auto as_user = OpenLocalRegistryAs(12345, {12345});
  std::uint64_t id = 0;
  ASSERT_EQ(as_user->Root(RegRoot::LocalMachine, false, &id), ERROR_SUCCESS);
  std::uint64_t child = 0;
  DWORD disp = 0;
  EXPECT_EQ(as_user->CreateKey(id, "SOFTWARE\\Denied", 0, KEY_ALL_ACCESS, &child, &disp), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, ProductInformation) {
  ProductInfo info;
  EXPECT_EQ(ReadProductInfo(&info), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(InstallFolder(), "");
  EXPECT_EQ(ProductKeyPath(), kProductKey);
  ASSERT_EQ(WriteProductInfo(install_dir(), "07.20"), ERROR_SUCCESS);
  EXPECT_EQ(InstallFolder(), install_dir());
  EXPECT_EQ(ProductVersion(), "07.20");
  // The launch list of the job daemon makes the brand key as its parent:
  // a brand key without CurrentVersion leaves the product key in use.
  MakeKey(std::string(kBrandKey) + "\\DM\\DMLaunch\\Users");
  ASSERT_EQ(ReadProductInfo(&info), ERROR_SUCCESS);
  EXPECT_FALSE(info.brand);
  EXPECT_EQ(info.key, kProductKey);
  EXPECT_EQ(InstallFolder(), install_dir());
  EXPECT_EQ(ProductKeyPath(), kProductKey);
  RegKey brand = MakeKey(kBrandKey);
  ASSERT_EQ(brand.SetString("CurrentVersion", "07.10"), ERROR_SUCCESS);
  ASSERT_EQ(brand.SetString("PathName", "/opt/brand"), ERROR_SUCCESS);
  ASSERT_EQ(brand.SetDword("InstallType", 2), ERROR_SUCCESS);
  ASSERT_EQ(ReadProductInfo(&info), ERROR_SUCCESS);
  EXPECT_TRUE(info.brand);
  EXPECT_EQ(info.key, kBrandKey);
  EXPECT_EQ(info.install_folder, "/opt/brand");
  EXPECT_EQ(info.install_type, 2u);
}

}  // namespace
}  // namespace platform
