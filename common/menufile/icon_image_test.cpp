// Icon images of menu items: an icon file and a 32-bit executable with
// three icon resources, both built here byte by byte from their published
// layouts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/menufile/icon_image.h"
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

// An icon image: a bitmap header of width w and height 2h, one plane, and
// a mark to tell images apart.
std::string Image(int w, int h, char mark) {
  std::string s(40, '\0');
  Put32(s, 0, 40);
  Put32(s, 4, static_cast<unsigned>(w));
  Put32(s, 8, static_cast<unsigned>(2 * h));
  Put16(s, 12, 1);
  Put16(s, 14, 4);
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
// latter holding one RT_ICON directory with the images.
std::string PeFile(const std::vector<std::string>& images, bool plus = false) {
  std::string f(0x400, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 60, 0x80);
  f.replace(0x80, 4, std::string("PE\0\0", 4));
  Put16(f, 0x80 + 4, plus ? 0x8664 : 0x14c);  // machine
  Put16(f, 0x80 + 6, 2);                      // sections
  const unsigned optional = plus ? 240 : 224;
  Put16(f, 0x80 + 20, optional);
  Put16(f, 0x80 + 24, plus ? 0x20b : 0x10b);
  const std::size_t table = 0x80 + 24 + optional;
  f.replace(table, 5, ".text");
  f.replace(table + 40, 5, ".rsrc");
  Put32(f, table + 40 + 12, 0x1000);
  Put32(f, table + 40 + 20, 0x400);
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
      {"an icon file that cannot be opened", tmp() + "/gone.ico", exe, "0", tmp() + "/gone.ico", exe, "0",
       "old image"},
      {"no source at all", "", "", "3", "", "", "3", "old image"},
      {"a program of another machine", "", "C:\\apps\\sales.exe", "1", "", "C:\\apps\\sales.exe", "1",
       "old image"},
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

}  // namespace
}  // namespace menufile
