// Binding box libraries by name as the console does.
#include "gui/boxes/framework/plugin_loader.h"

#include <gtest/gtest.h>

#include "gui/boxes/framework/name_lists.h"
#include "gui/boxes/framework/testing/box_testing.h"

namespace tvbox {
namespace {

using testing::BinDir;

TEST(PluginLoaderTest, FindsLibrariesByTheNamesDataGives) {
  struct Case {
    const char* name;
    std::string want;
  };
  // The first two wants depend on the built libraries in the folder: tvbox-fileupdate has no lib
  // prefix, while tvboxcommon is found only as libtvboxcommon.so. No file matches other.so, so
  // that case gets the folder plus the name as given.
  const Case cases[] = {
      {"tvbox-fileupdate.dll", BinDir() + "/tvbox-fileupdate.so"},
      {"tvboxcommon.dll", BinDir() + "/libtvboxcommon.so"},
      {"tvevform", BinDir() + "/libtvevform.so"},
      {"other.so", BinDir() + "/other.so"},
  };
  for (const Case& c : cases) EXPECT_EQ(LibraryPath(BinDir(), c.name), c.want) << c.name;
}

TEST(PluginLoaderTest, APlugInBindsOnlyWithAllThirtyExports) {
  BoxPluginExports fn;
  BindFailure why;
  ASSERT_TRUE(LoadBoxPlugin(LibraryPath(BinDir(), "tvbox-fileupdate.dll"), &fn, &why)) << why.Describe();
  EXPECT_NE(fn.FreeServInfo, nullptr);

  BoxPluginExports partial;
  // This library does export ConstProp, so the null checked below shows that a failed bind hands
  // out none of the addresses it had already found.
  EXPECT_FALSE(LoadBoxPlugin(BinDir() + "/libtvbox29.so", &partial, &why));
  EXPECT_EQ(why.kind, BindFailure::kMissingExport);
  EXPECT_EQ(why.detail, "FreeServInfo");
  EXPECT_EQ(partial.ConstProp, nullptr);

  // The same why is passed again, so its kind must change from kMissingExport to kNotLoaded.
  EXPECT_FALSE(LoadBoxPlugin(BinDir() + "/no-such-box.so", &partial, &why));
  EXPECT_EQ(why.kind, BindFailure::kNotLoaded);
}

// tvevform bound by name: the console's record reading through its exports.
TEST(PluginLoaderTest, TheRecordFormatLibraryWorksThroughItsExports) {
  tvevform::Exports f;
  BindFailure why;
  ASSERT_TRUE(LoadRecordFormat(LibraryPath(BinDir(), "tvevform.dll"), &f, &why)) << why.Describe();
  // Lines starting with a semicolon continue the E record. The cut ends before the L line and
  // drops the line feed between the two.
  std::string text = "E03990012;20;20;file;0;1;1;\n;\n;\n;x\nL99990013;0\n", record, key, rest;
  ASSERT_TRUE(f.CutRecord(&record, &text));
  EXPECT_EQ(record, "E03990012;20;20;file;0;1;1;\n;\n;\n;x");
  EXPECT_EQ(text, "L99990013;0\n");
  EXPECT_EQ(f.DivideRecord(&record, &key, &rest), 'E');
  EXPECT_EQ(key, "E03990012;20;20;file;0;1;1;");
  std::string header;
  // The text holds the separator, so it comes out quoted, while the number stays bare.
  const tvevform::FormValue values[] = {std::string_view("a;b"), std::int32_t(5)};
  ASSERT_TRUE(f.FormatRecHeader(&header, "%s%d", values, 2));
  EXPECT_EQ(header, "\"a;b\";5\n");
  std::string back;
  std::int32_t n = 0;
  const tvevform::SpreadSlot slots[] = {&back, &n};
  ASSERT_TRUE(f.SpreadRecHeader(&header, "%s%d", slots, 2));
  EXPECT_EQ(back, "a;b");
  EXPECT_EQ(n, 5);
  std::string list;
  const std::string name = "x\"y";
  // A quote inside an element is doubled, and the element ends with its own semicolon.
  ASSERT_TRUE(f.FormatElem(&list, &name));
  EXPECT_EQ(list, "\"x\"\"y\";");
}

TEST(PluginLoaderTest, BoxObjectsOfALibraryShareTheirPublishedNames) {
  // HostFor does not check that the two libraries were bound, so this must come first.
  ASSERT_TRUE(testing::Bound().ok) << testing::Bound().error;
  BoxPluginExports fn;
  ASSERT_TRUE(LoadBoxPlugin(LibraryPath(BinDir(), "tvbox-fileupdate.dll"), &fn, nullptr));
  BoxHandle a = nullptr, b = nullptr;
  ASSERT_TRUE(fn.ConstProp(&a, testing::HostFor("tvbox-fileupdate.dll")));
  ASSERT_TRUE(fn.ConstProp(&b, testing::HostFor("tvbox-fileupdate.dll")));
  CPropNameList* names = fn.GetPNameList(a);
  ASSERT_NE(names, nullptr);
  // Both boxes return the same pointer: the list is shared, not owned by either box.
  EXPECT_EQ(fn.GetPNameList(b), names);
  EXPECT_STREQ(names->GetName(0), "戻り値");
  EXPECT_EQ(names->GetAttr(0), 0x700u);
  EXPECT_EQ(names->GetLimit(0), -1);
  EXPECT_STREQ(names->GetName(1), "ファイル名");
  EXPECT_EQ(names->GetAttr(1), 0x500u);
  fn.DestProp(a);
  fn.DestProp(b);
  // Destroying a null handle must be harmless.
  fn.DestProp(nullptr);
}

}  // namespace
}  // namespace tvbox
