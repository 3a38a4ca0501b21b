// Icon images of menu items: icon files, 32-bit and 16-bit executables
// with icon resources, all built here byte by byte from their published
// layouts.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/menufile/icon_image.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace menufile {
namespace {

void Put16(std::string& s, std::size_t at, unsigned v) {
  if (s.size() < at + 2) s.resize(at + 2, '\0');
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, std::size_t at, unsigned v) {
  Put16(s, at, v & 0xFFFF);
  Put16(s, at + 2, v >> 16);
}

// An icon image: a bitmap header of width w and height 2h, one plane,
// bits colour bits, and a mark to tell images apart.
std::string Image(int w, int h, char mark, int bits = 4) {
  std::string s(40, '\0');
  Put32(s, 0, 40);
  Put32(s, 4, static_cast<unsigned>(w));
  Put32(s, 8, static_cast<unsigned>(2 * h));
  Put16(s, 12, 1);
  Put16(s, 14, static_cast<unsigned>(bits));
  s += std::string(64, mark);
  return s;
}

std::string IcoFile(const std::vector<std::pair<std::string, int>>& images) {  // image, colour count
  std::string f(6, '\0');
  Put16(f, 2, 1);
  Put16(f, 4, static_cast<unsigned>(images.size()));
  std::size_t data = 6 + 16 * images.size();
  std::string blobs;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string& img = images[i].first;
    std::size_t e = 6 + 16 * i;
    f.resize(e + 16, '\0');
    f[e] = static_cast<char>(img[4]);      // width
    f[e + 1] = static_cast<char>(img[4]);  // height
    f[e + 2] = static_cast<char>(images[i].second);
    Put16(f, e + 4, 1);
    Put32(f, e + 8, static_cast<unsigned>(img.size()));
    Put32(f, e + 12, static_cast<unsigned>(data + blobs.size()));
    blobs += img;
  }
  return f + blobs;
}

// A PE file (PE32, or PE32+ with its longer optional header) whose
// sections are a code section and .rsrc (raw 0x400, address 0x1000), the
// latter holding one RT_ICON directory with the images. The new header
// lies at nt (the headers grow the file before the section).
std::string PeFile(const std::vector<std::string>& images, bool plus = false, std::size_t nt = 0x80) {
  std::string f(std::max<std::size_t>(0x400, nt + 0x200), '\0');
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 60, static_cast<unsigned>(nt));
  f.replace(nt, 4, std::string("PE\0\0", 4));
  Put16(f, nt + 4, plus ? 0x8664 : 0x14c);  // machine
  Put16(f, nt + 6, 2);                      // sections
  const unsigned optional = plus ? 240 : 224;
  Put16(f, nt + 20, optional);
  Put16(f, nt + 24, plus ? 0x20b : 0x10b);
  const std::size_t table = nt + 24 + optional;
  const unsigned raw = static_cast<unsigned>(f.size());
  f.replace(table, 5, ".text");
  f.replace(table + 40, 5, ".rsrc");
  Put32(f, table + 40 + 12, 0x1000);
  Put32(f, table + 40 + 20, raw);
  std::string r(0x800, '\0');
  Put16(r, 14, 1);
  Put32(r, 16, 3);
  Put32(r, 20, 0x80000000u | 0x20);
  // The icon directory at 0x20 with one entry per image.
  Put16(r, 0x20 + 14, static_cast<unsigned>(images.size()));
  std::size_t lang = 0x100, data = 0x300, blobs = 0x400;
  for (std::size_t i = 0; i < images.size(); ++i) {
    Put32(r, 0x20 + 16 + 8 * i, static_cast<unsigned>(i + 1));
    Put32(r, 0x20 + 20 + 8 * i, 0x80000000u | static_cast<unsigned>(lang + 0x20 * i));
    Put16(r, lang + 0x20 * i + 14, 1);
    Put32(r, lang + 0x20 * i + 16, 0x411);
    Put32(r, lang + 0x20 * i + 20, static_cast<unsigned>(data + 16 * i));
    Put32(r, data + 16 * i, static_cast<unsigned>(0x1000 + blobs));
    Put32(r, data + 16 * i + 4, static_cast<unsigned>(images[i].size()));
    r.replace(blobs, images[i].size(), images[i]);
    blobs += images[i].size();
  }
  return f + r;
}

// An NE file: the new header at 0x80, its resource table (alignment
// shift 4) with one icon type block whose images follow at 0x400.
std::string NeFile(const std::vector<std::string>& images, bool no_resources = false) {
  std::string f(0x400, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 60, 0x80);
  f.replace(0x80, 2, "NE");
  Put16(f, 0x80 + 36, 0x40);                         // resource table
  Put16(f, 0x80 + 38, no_resources ? 0x40 : 0x100);  // resident names
  std::size_t at = 0x80 + 0x40;
  Put16(f, at, 4);
  Put16(f, at + 2, 0x8003);
  Put16(f, at + 4, static_cast<unsigned>(images.size()));
  std::string blobs;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t e = at + 10 + 12 * i;
    Put16(f, e, static_cast<unsigned>((0x400 + blobs.size()) >> 4));
    Put16(f, e + 2, static_cast<unsigned>((images[i].size() + 15) >> 4));
    std::string padded = images[i];
    padded.resize((padded.size() + 15) / 16 * 16, '\0');
    blobs += padded;
  }
  return f + blobs;
}

class IconImageTest : public tvtest::MachineRootTest {};

TEST_F(IconImageTest, IconFilesAndExecutables) {
  const std::string small = Image(16, 16, 's'), big = Image(32, 32, 'b'), big8 = Image(32, 32, '8');
  const std::string ico = tmp() + "/app.ico";
  tvtest::WriteFile(ico, IcoFile({{small, 16}, {big8, 8}, {big, 0}}));
  EXPECT_EQ(CountIcons(ico), 1);
  std::string image;
  ASSERT_TRUE(ExtractIcon(ico, 0, &image));
  EXPECT_EQ(image, big) << "the first entry of the system size with more than 8 colours";
  const std::string only8 = tmp() + "/eight.ico";
  tvtest::WriteFile(only8, IcoFile({{small, 16}, {big8, 8}}));
  ASSERT_TRUE(ExtractIcon(only8, 0, &image));
  EXPECT_EQ(image, big8) << "else the last entry when it has the system size";

  const std::string exe = tmp() + "/prog.exe";
  tvtest::WriteFile(exe, PeFile({Image(32, 32, '1'), small, Image(32, 32, '2'), Image(32, 32, '3')}));
  EXPECT_EQ(CountIcons(exe), 3) << "the 16-pixel image is not usable";
  ASSERT_TRUE(ExtractIcon(exe, 2, &image));
  EXPECT_EQ(image, Image(32, 32, '3'));
  // A 64-bit program: its section table lies 16 bytes further on.
  const std::string exe64 = tmp() + "/prog64.exe";
  tvtest::WriteFile(exe64, PeFile({Image(32, 32, 'x'), Image(32, 32, 'y')}, true));
  EXPECT_EQ(CountIcons(exe64), 2);
  ASSERT_TRUE(ExtractIcon(exe64, 1, &image));
  EXPECT_EQ(image, Image(32, 32, 'y'));
  tvtest::WriteFile(tmp() + "/text.exe", "MZ not really");
  EXPECT_EQ(CountIcons(tmp() + "/text.exe"), 0);

  struct Case {
    const char* name;
    std::string icon_file, program, index;
    std::string icon_read, program_read;
    std::string index_after, image_after;
  };
  const Case kCases[] = {
      {"the program's third icon", "", exe, "2", "", exe, "2", Image(32, 32, '3')},
      {"a changed program starts at its first icon", "", exe, "2", "", tmp() + "/other.exe", "0", Image(32, 32, '1')},
      {"an index beyond the icons", "", exe, "7", "", exe, "0", Image(32, 32, '1')},
      {"the icon file wins over the program", ico, exe, "0", ico, exe, "0", big},
      // An image that cannot be taken anew from its source is kept as read,
      // with its index.
      {"an icon file that cannot be opened", tmp() + "/gone.ico", exe, "0", tmp() + "/gone.ico", exe, "0", "old image"},
      {"no source at all", "", "", "3", "", "", "3", "old image"},
      {"a program of another machine", "", "C:\\apps\\sales.exe", "1", "", "C:\\apps\\sales.exe", "1", "old image"},
      {"a changed icon file that cannot be opened", tmp() + "/gone.ico", exe, "2", ico, exe, "2", "old image"},
      {"a changed program that cannot be read", "", tmp() + "/gone.exe", "1", "", exe, "1", "old image"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MenuItem item;
    item.icon_file = c.icon_file;
    item.program = c.program;
    item.icon_index = c.index;
    item.image = "old image";
    RefreshIcon(item, c.icon_read, c.program_read);
    EXPECT_EQ(item.icon_index, c.index_after);
    EXPECT_EQ(item.image, c.image_after);
  }
}

// The program-file readers: what fits the display, the fall-back, the
// 32 KB windows and the result codes.
TEST_F(IconImageTest, ProgramFilesFitTheirIconsToTheDisplay) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    tvtest::WriteFile(tmp() + "/" + name, bytes);
    return tmp() + "/" + name;
  };
  const std::string i4 = Image(32, 32, '4', 4), i8 = Image(32, 32, '8', 8), i32 = Image(32, 32, 'T', 32),
                    small = Image(16, 16, 's', 8), mono1 = Image(32, 32, 'a', 1), mono2 = Image(32, 32, 'b', 1);
  struct Case {
    const char* name;
    std::string file;
    int code, count;
    std::vector<std::string> images;  // icon n as ExtractIcon gives it
  };
  std::string beyond = PeFile({i8}, false, 0x8000 - 200);  // its new header too close to 32 KB
  const Case kCases[] = {
      {"4, 8 and 32 bits fit, 16 x 16 is skipped",
       write("mixed.exe", PeFile({i4, small, i8, i32})),
       kProgramPe,
       3,
       {i4, i8, i32}},
      {"only 1-bit icons: the first as fall-back", write("mono.exe", PeFile({mono1, mono2})), kProgramPe, 1, {mono1}},
      {"a fitting icon wins over a 1-bit one", write("both.exe", PeFile({mono1, i8})), kProgramPe, 1, {i8}},
      {"a new header beyond the first window", write("beyond.exe", beyond), kProgramBeyondWindow, 0, {}},
      {"a 16-bit program", write("old.exe", NeFile({small, i4, mono1, i8})), kProgramNe, 2, {i4, i8}},
      {"a 16-bit program without resources", write("bare.exe", NeFile({i4}, true)), kProgramNe, 0, {}},
      {"not an executable",
       write("notes.txt", "plain text, long enough to hold a header of sixty-four bytes.."),
       kProgramNotExecutable,
       0,
       {}},
      {"an empty file", write("empty.exe", ""), kProgramUnreadable, 0, {}},
      {"a missing file", tmp() + "/missing.exe", kProgramUnreadable, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProgramIcons icons = ReadProgramIcons(c.file);
    EXPECT_EQ(icons.code, c.code);
    EXPECT_EQ(icons.count(), c.count);
    EXPECT_EQ(CountIcons(c.file), c.count);
    for (std::size_t n = 0; n < c.images.size(); ++n) {
      std::string image;
      ASSERT_TRUE(ExtractIcon(c.file, static_cast<int>(n), &image)) << n;
      EXPECT_EQ(image.substr(0, c.images[n].size()), c.images[n]) << n;
    }
    std::string none;
    if (c.images.empty()) {
      EXPECT_FALSE(ExtractIcon(c.file, 0, &none));
    }
  }
  // Icon n beyond the fitting ones locates the fall-back when there is one.
  const ProgramIcons both = ReadProgramIcons(tmp() + "/both.exe");
  IconPlace place;
  ASSERT_TRUE(both.Locate(5, &place));
  EXPECT_EQ(place.offset, both.fallback.offset);
  EXPECT_FALSE(ReadProgramIcons(tmp() + "/mixed.exe").Locate(5, &place));
  EXPECT_EQ(ProbeProgramFile(tmp() + "/old.exe"), kProgramNe);
  EXPECT_EQ(ProbeProgramFile(tmp() + "/mixed.exe"), kProgramPe);

  // A resource section whose directory runs past its 32 KB window.
  std::string wide = PeFile({i8});
  const std::size_t rsrc = wide.size() - 0x800;
  Put16(wide, rsrc + 14, 5000);  // 5000 entries of 8 bytes
  EXPECT_EQ(ReadProgramIcons(write("wide.exe", wide)).code, kProgramBeyondWindow);
  // A PE file without a resource section.
  std::string plain = PeFile({i8});
  plain.replace(0x80 + 24 + 224 + 40, 5, ".data");
  EXPECT_EQ(ReadProgramIcons(write("plain.exe", plain)).code, kProgramPeNoIcons);
}

// The menu windows and the job-net designer read by rules of their own:
// the designer takes an icon file's entry of 256 colours or more (colour
// count 0) only as the file's last entry, and finds a program's resource
// directories within 64 KB of its resource section, the menus within
// 32 KB.
TEST_F(IconImageTest, EachCallerReadsIconsByItsOwnRules) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    tvtest::WriteFile(tmp() + "/" + name, bytes);
    return tmp() + "/" + name;
  };
  const std::string deep = Image(32, 32, 'd', 8), sixteen = Image(32, 32, 'x', 4), small = Image(16, 16, 's', 4);
  // A program whose root resource directory holds n entries (the first
  // leads to the icons), padded so that the section holds 64 KB.
  auto wide = [&](unsigned n) {
    std::string f = PeFile({sixteen});
    const std::size_t rsrc = f.size() - 0x800;
    Put16(f, rsrc + 14, n);
    f.resize(rsrc + 64 * 1024, '\0');
    return f;
  };
  const std::string deep_first = write("deepfirst.ico", IcoFile({{deep, 0}, {sixteen, 16}}));
  const std::string deep_last = write("deeplast.ico", IcoFile({{small, 16}, {deep, 0}}));
  const std::string deep_small_last = write("deepsmall.ico", IcoFile({{deep, 0}, {small, 0}}));
  // A true-colour 32x32 image as a file holds it: header, 32-bit colour
  // bits and mask, 4,264 bytes, more than a menu record keeps.
  std::string truecolour = Image(32, 32, 't', 32);
  truecolour.resize(40 + 32 * 32 * 4 + 32 * 4, 't');
  const std::string true_ico = write("truecolour.ico", IcoFile({{truecolour, 0}}));
  const std::string true_exe = write("truecolour.exe", PeFile({truecolour}));
  const std::string at40k = write("at40k.exe", wide(5000));  // 16 + 8 x 5000 bytes: past 32 KB
  const std::string at72k = write("at72k.exe", wide(9000));  // past 64 KB
  struct Case {
    const char* name;
    std::string file;
    IconRules rules;
    int count;
    std::string image;  // icon 0, "" for none
  };
  const Case kCases[] = {
      {"menus: a deep entry fits", deep_first, kMenuIconRules, 1, deep},
      {"designer: a deep entry does not fit", deep_first, kDesignerIconRules, 1, sixteen},
      {"menus: the deep last entry fits", deep_last, kMenuIconRules, 1, deep},
      {"designer: only deep entries, the last of the system size", deep_last, kDesignerIconRules, 1, deep},
      {"menus: the first deep entry", deep_small_last, kMenuIconRules, 1, deep},
      {"designer: only deep entries, the last too small", deep_small_last, kDesignerIconRules, 1, ""},
      {"menus: directories past 32 KB", at40k, kMenuIconRules, 0, ""},
      {"designer: directories within 64 KB", at40k, kDesignerIconRules, 1, sixteen},
      {"menus: directories past 64 KB", at72k, kMenuIconRules, 0, ""},
      {"designer: directories past 64 KB", at72k, kDesignerIconRules, 0, ""},
      {"menus: a true-colour icon file, too large for a record", true_ico, kMenuIconRules, 1, ""},
      {"designer: a true-colour icon file", true_ico, kDesignerIconRules, 1, truecolour},
      {"menus: a program's true-colour icon, too large for a record", true_exe, kMenuIconRules, 0, ""},
      {"designer: a program's true-colour icon", true_exe, kDesignerIconRules, 1, truecolour},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountIcons(c.file, IconFit::kDisplay, c.rules), c.count);
    std::string image;
    EXPECT_EQ(ExtractIcon(c.file, 0, &image, IconFit::kDisplay, c.rules), !c.image.empty());
    if (!c.image.empty()) {
      EXPECT_EQ(image, c.image);
    }
  }
  EXPECT_EQ(ReadProgramIcons(at40k).code, kProgramBeyondWindow);
  EXPECT_EQ(ReadProgramIcons(at40k, IconFit::kDisplay, kDesignerIconRules).code, kProgramPe);
  EXPECT_EQ(ReadProgramIcons(at72k, IconFit::kDisplay, kDesignerIconRules).code, kProgramBeyondWindow);
}

// The bulk change of menu files numbers a program's icons by size and
// plane alone, whatever their colours, and counts an image too large for a
// record without embedding it; a source it reads gives the item that
// icon's image or none.
TEST_F(IconImageTest, TheMenuRefreshNumbersProgramIconsBySizeAlone) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    tvtest::WriteFile(tmp() + "/" + name, bytes);
    return tmp() + "/" + name;
  };
  const std::string i4 = Image(32, 32, '4', 4), i8 = Image(32, 32, '8', 8), mono = Image(32, 32, 'm', 1),
                    small = Image(16, 16, 's', 8), flipped = Image(-32, 32, 'f', 4);
  std::string huge = Image(32, 32, 'H', 8);
  huge.resize(kRecordMax + 100, 'H');
  const std::string mixed = write("mixed.exe", PeFile({mono, i4, small, i8}));
  const std::string large = write("large.exe", PeFile({huge, i4}));
  const std::string wide = write("wide.exe", PeFile({flipped, i4}));
  const std::string big_ico = write("big.ico", IcoFile({{huge, 0}}));
  write("p.ex", PeFile({i4}));
  // A program named in Japanese: the menu holds the name in CP932, the disk
  // as the system spells it.
  const std::string japanese = tmp() + "/\x8f\x6f\x97\xcd.exe";  // 出力.exe in CP932
  ASSERT_NE(platform::SystemPath(japanese), japanese);
  tvtest::WriteFile(platform::SystemPath(japanese), PeFile({i4, i8}));
  struct Case {
    const char* name;
    std::string icon_file, program, index;
    std::string index_after, image_after;
  };
  const Case kCases[] = {
      {"a 1-bit icon is numbered with the others", "", mixed, "2", "2", i8},
      {"the first icon of a program may be 1-bit", "", mixed, "0", "0", mono},
      {"an image too large for a record keeps its number", "", large, "1", "1", i4},
      {"an image too large for a record is not embedded", "", large, "0", "0", ""},
      {"a negative width is not the system size", "", wide, "1", "0", i4},
      {"an icon file whose image is too large", big_ico, mixed, "0", "0", ""},
      {"a source name of four characters", "", "p.ex", "0", "0", ""},
      {"a program named in Japanese", "", japanese, "1", "1", i8},
  };
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(tmp().c_str()), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MenuItem item;
    item.icon_file = c.icon_file;
    item.program = c.program;
    item.icon_index = c.index;
    item.image = "old image";
    RefreshIcon(item, c.icon_file, c.program);
    EXPECT_EQ(item.icon_index, c.index_after);
    EXPECT_EQ(item.image, c.image_after);
  }
  ASSERT_EQ(::chdir(here), 0);
  // The windows that show icons still fit them to the display.
  EXPECT_EQ(CountIcons(mixed), 2);
  EXPECT_EQ(CountIcons(mixed, IconFit::kSize), 3);
  EXPECT_EQ(CountIcons(large), 1);
}

}  // namespace
}  // namespace menufile
