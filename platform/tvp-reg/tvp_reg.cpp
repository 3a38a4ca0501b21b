// tvp-reg: the registry for administrators and scripts, on the machine of
// $TAVO_MACHINE_ROOT. Arguments and output are UTF-8; the registry holds CP932.
//   tvp-reg set [--restricted] KEY NAME TYPE DATA...   creates KEY when missing
//   tvp-reg query KEY [NAME]     NAME: the bare data; else the key's values
//   tvp-reg delete KEY [NAME]    NAME: that value; else KEY with everything below
//   tvp-reg export KEY           KEY and everything below, as text
//   tvp-reg import [--define NAME=VALUE]... [--keep] FILE
//                                text as export writes it ("-": standard input);
//                                ${NAME} in it stands for VALUE; --keep leaves
//                                values that exist already as they are
// KEY begins with its root: HKLM, HKU, HKCU (or the long names). NAME "" is
// the default value. TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one DATA per
// string), REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD (numbers, 0x for hex),
// REG_BINARY, REG_NONE or a type number (hex digits).
//
// The text format: platform/tvp-reg/reg_text.h.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/registry/local_registry.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "platform/tvp-reg/reg_text.h"

using namespace platform;
using regtext::DataText;
using regtext::MakeData;
using regtext::OpenPath;
using regtext::ParseType;
using regtext::Quote;
using regtext::TypeText;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tvp-reg set [--restricted] KEY NAME TYPE DATA...\n"
               "       tvp-reg query KEY [NAME]\n"
               "       tvp-reg delete KEY [NAME]\n"
               "       tvp-reg export KEY\n"
               "       tvp-reg import [--define NAME=VALUE]... [--keep] FILE\n");
  return 2;
}

// Prints one line, such as "tvp-reg: KEY: error 2 (text); detail", without the parentheses or the
// detail when there is no such text. The system's message is converted from CP932 here; what must
// be UTF-8 already.
int Fail(const std::string& what, DWORD e) {
  std::string sys = Utf8FromCp932(SystemMessage(e));
  while (!sys.empty() && (sys.back() == '\n' || sys.back() == '\r')) sys.pop_back();
  std::string more = RegistryLastMessage();
  std::fprintf(stderr, "tvp-reg: %s: error %u%s%s%s%s\n", what.c_str(), static_cast<unsigned>(e),
               sys.empty() ? "" : " (", sys.c_str(), sys.empty() ? "" : ")", more.empty() ? "" : ("; " + more).c_str());
  return 1;
}

// Asks for KEY_READ, where OpenPath asks for full access, because query and export change nothing.
DWORD OpenForRead(const std::string& utf8_path, RegKey* key) {
  RegRoot root;
  std::string sub;
  if (!ParseRegPath(Cp932FromUtf8(utf8_path), &root, &sub)) return ERROR_BAD_PATHNAME;
  return key->Open(root, sub, KEY_READ);
}

// Has to stay in step with regtext::Import, which accepts nothing but the word restricted after
// the closing bracket.
std::string KeyLine(const RegKey& key) {
  RegKeyInfo info;
  (void)key.QueryInfo(&info);
  std::string line = "[" + Quote(RegKeyPath(key)) + "]";
  if (info.restricted) line += " restricted";
  return line;
}

DWORD PrintValues(const RegKey& key, std::ostream& out) {
  std::string name, data;
  DWORD type = 0;
  DWORD e;
  // Running out of values is the normal end and counts as success; any other error goes to the
  // caller. A REG_DWORD of 30 named Count gives the line "Count" REG_DWORD 0x0000001e.
  for (DWORD i = 0; (e = key.EnumValue(i, &name, &type, &data)) == ERROR_SUCCESS; ++i) {
    out << "\"" << Quote(name) << "\" " << TypeText(type) << " " << DataText(type, data) << "\n";
  }
  return e == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : e;
}

// Walks depth first and writes a key's values before its subkeys, because on import a value
// belongs to the heading above it. Each heading carries the full path, so nesting needs no mark of
// its own. An error at any depth ends the whole walk.
DWORD ExportTree(const RegKey& key, std::ostream& out) {
  out << KeyLine(key) << "\n";
  DWORD e = PrintValues(key, out);
  if (e != ERROR_SUCCESS) return e;
  out << "\n";
  std::string sub;
  for (DWORD i = 0; (e = key.EnumKey(i, &sub)) == ERROR_SUCCESS; ++i) {
    RegKey child;
    e = child.Open(key, sub);
    if (e != ERROR_SUCCESS) return e;
    e = ExportTree(child, out);
    if (e != ERROR_SUCCESS) return e;
  }
  return e == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : e;
}

int Set(int argc, char** argv) {
  int i = 2;
  bool restricted = false;
  if (i < argc && std::strcmp(argv[i], "--restricted") == 0) {
    restricted = true;
    ++i;
  }
  // DATA may be missing: MakeData then gives empty data, except for the two string types, which
  // need exactly one word.
  if (argc - i < 3) return Usage();
  std::string key_path = argv[i], name = Cp932FromUtf8(argv[i + 1]);
  DWORD type = 0;
  if (!ParseType(argv[i + 2], &type)) {
    std::fprintf(stderr, "tvp-reg: unknown type %s\n", argv[i + 2]);
    return 2;
  }
  std::vector<std::string> words(argv + i + 3, argv + argc);
  // The shell has already taken its own quotes away, so the words count as bare: %XX is not
  // decoded in them, and a first word with hex: means bytes, for REG_MULTI_SZ too.
  std::vector<bool> quoted(words.size(), false);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // The whole argument is the text, whatever it looks like.
    if (words.size() != 1) return Usage();
    quoted[0] = false;
  }
  std::string data;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Done without MakeData, which would read an argument like hex:00 as a byte.
    data = Cp932FromUtf8(words[0]);
    data.push_back('\0');
  } else if (!MakeData(type, words, quoted, &data)) {
    std::fprintf(stderr, "tvp-reg: data does not fit type %s\n", TypeText(type).c_str());
    return 2;
  }
  // Opened only once type and data have been accepted, so a mistyped command does not create the
  // key.
  RegKey key;
  DWORD e = OpenPath(key_path, true, restricted, &key);
  if (e != ERROR_SUCCESS) return Fail(key_path, e);
  e = key.SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
  return e == ERROR_SUCCESS ? 0 : Fail(key_path + " " + argv[i + 1], e);
}

int Query(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Usage();
  RegKey key;
  DWORD e = OpenForRead(argv[2], &key);
  if (e != ERROR_SUCCESS) return Fail(argv[2], e);
  if (argc == 4) {
    DWORD type = 0;
    std::string data;
    e = key.QueryValue(Cp932FromUtf8(argv[3]), &type, &data);
    if (e != ERROR_SUCCESS) return Fail(std::string(argv[2]) + " " + argv[3], e);
    // The terminator is dropped and the text printed without escapes. A string stored without one
    // goes to DataText below and comes out as hex.
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && !data.empty() && data.back() == '\0') {
      data.pop_back();
      std::printf("%s\n", Utf8FromCp932(data).c_str());
    } else if (type == REG_MULTI_SZ) {
      std::vector<std::string> items;
      (void)key.GetMultiString(Cp932FromUtf8(argv[3]), &items);
      std::string joined;
      for (const auto& s : items) joined += Utf8FromCp932(s) + "\n";
      std::printf("%s", joined.c_str());
    } else {
      std::string t = DataText(type, data);
      if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN || type == REG_QWORD) {
        // DataText's 0x0000001e becomes 30. Data of the wrong size comes back as hex: instead and
        // is printed like that, hence the test for 0x.
        if (t.compare(0, 2, "0x") == 0) t = std::to_string(std::strtoull(t.c_str(), nullptr, 16));
      }
      std::printf("%s\n", t.c_str());
    }
    return 0;
  }
  std::ostringstream out;
  out << KeyLine(key) << "\n";
  e = PrintValues(key, out);
  if (e != ERROR_SUCCESS) return Fail(argv[2], e);
  std::string sub;
  const std::string path = Quote(RegKeyPath(key));
  for (DWORD i = 0; key.EnumKey(i, &sub) == ERROR_SUCCESS; ++i) {
    out << "[" << path << "\\" << Quote(sub) << "]\n";
  }
  std::fputs(out.str().c_str(), stdout);
  return 0;
}

int Delete(int argc, char** argv) {
  if (argc != 3 && argc != 4) return Usage();
  RegKey key;
  DWORD e = OpenPath(argv[2], false, false, &key);
  if (e != ERROR_SUCCESS) return Fail(argv[2], e);
  // The number of arguments decides, not what NAME holds: an empty NAME still means the default
  // value, and leaving NAME out deletes the whole key.
  if (argc == 4) {
    e = key.DeleteValue(Cp932FromUtf8(argv[3]));
    return e == ERROR_SUCCESS ? 0 : Fail(std::string(argv[2]) + " " + argv[3], e);
  }
  e = key.DeleteTree("");
  // The key itself is deleted only after DeleteTree has succeeded.
  if (e == ERROR_SUCCESS) e = key.DeleteKey("");
  return e == ERROR_SUCCESS ? 0 : Fail(argv[2], e);
}

int Export(int argc, char** argv) {
  if (argc != 3) return Usage();
  RegKey key;
  DWORD e = OpenForRead(argv[2], &key);
  if (e != ERROR_SUCCESS) return Fail(argv[2], e);
  // Held back until the walk has succeeded, so that a failure does not leave half an export in a
  // redirected file. fputs would stop at a NUL, but Quote has turned those into %00.
  std::ostringstream out;
  out << "# tvp-reg export\n";
  e = ExportTree(key, out);
  if (e != ERROR_SUCCESS) return Fail(argv[2], e);
  std::fputs(out.str().c_str(), stdout);
  return 0;
}

int Import(int argc, char** argv) {
  // import [--define NAME=VALUE]... [--keep] FILE
  regtext::ImportOptions options;
  int i = 2;
  // Stops before the last argument, which is FILE, and --define may not take FILE as its value
  // either. With "import" alone argc is 2, so i stays 2, differs from argc - 1 and leads to the
  // usage text.
  for (; i < argc - 1; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      options.keep_existing = true;
    } else if (a.rfind("--define", 0) == 0 && i + 1 < argc - 1) {
      std::string d = argv[++i];
      // Split at the first '=': A=b=c defines A as b=c, and A= defines it as empty. A repeated
      // name keeps its last value.
      std::size_t eq = d.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      options.defines[d.substr(0, eq)] = d.substr(eq + 1);
    } else {
      return Usage();
    }
  }
  if (i != argc - 1) return Usage();
  // Declared outside the if, because in still points to it when Import reads.
  std::ifstream file;
  std::istream* in = &std::cin;
  if (std::strcmp(argv[i], "-") != 0) {
    file.open(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "tvp-reg: %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    in = &file;
  }
  std::string why;
  DWORD e = regtext::Import(*in, options, &why);
  if (e == ERROR_SUCCESS) return 0;
  // Here why already reads "line N: reason", so only FILE is put before it. Otherwise it names a
  // key or value, and Fail adds the error's text.
  if (e == ERROR_INVALID_DATA) {
    std::fprintf(stderr, "tvp-reg: %s %s\n", argv[i], why.c_str());
    return 1;
  }
  return Fail(why, e);
}

}  // namespace

// The commands get the full argument list and so read from argv[2] on. They return 0 for success,
// 1 when the work failed and 2 when the command line was not accepted.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "set") return Set(argc, argv);
  if (cmd == "query") return Query(argc, argv);
  if (cmd == "delete") return Delete(argc, argv);
  if (cmd == "export") return Export(argc, argv);
  if (cmd == "import") return Import(argc, argv);
  return Usage();
}
