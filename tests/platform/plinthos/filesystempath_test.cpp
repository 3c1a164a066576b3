/*
 * Checks how FileSystemPath splits, searches, joins and converts paths, working on text alone
 * without creating any files. Both separators occur in the inputs because the class has to treat
 * them alike.
 */
#include <gtest/gtest.h>

#include "platform/plinthos/FileSystemPath.h"

namespace {

std::u16string S(const String& s) { return std::u16string(s.View()); }

TEST(FileSystemPath, PartsExtensionsAndSearches) {
  struct Case {
    const char16_t* path;
    const char16_t* folder;
    const char16_t* extension;
  } cases[] = {
      {u"D:\\out\\sublayers\\2\\layer.slpk", u"D:\\out\\sublayers\\2", u".slpk"},
      {u"/tmp/a/b.json.gz", u"/tmp/a", u".gz"},
      {u"/x", u"/", u""},
      {u"name", u"", u""},
      {u"dir.d/file", u"dir.d", u""},
      {u"a/.hidden", u"a", u".hidden"},
  };
  // The folder part drops its last separator except at the root: "/x" gives "/", while "name" has
  // no folder at all.
  for (const Case& c : cases) {
    FileSystemPath p(c.path);
    EXPECT_EQ(S(p.FolderPart().Text()), c.folder) << S(String(c.path)).size();
    EXPECT_EQ(S(p.Extension()), c.extension);
  }
  FileSystemPath p(u"/tmp/Nodes/4/3dNodeIndexDocument.JSON.GZ");
  EXPECT_TRUE(p.HasExtension(u".gz"));
  EXPECT_FALSE(p.HasExtension(u".json"));
  p.RemoveExtension();
  EXPECT_EQ(S(p.Text()), u"/tmp/Nodes/4/3dNodeIndexDocument.JSON");
  // Separators match each other; case does not matter.
  EXPECT_EQ(FileSystemPath(u"/out/spkScratch/nodes").FindNoCase(u"\\SPKSCRATCH"), 4);
  // "C:\out\" is 7 characters long, hence index 7; the closing '/' of the needle matches the '\'
  // before "2".
  EXPECT_EQ(FileSystemPath(u"C:\\out\\Sublayers\\2").FindNoCase(u"sublayers/"), 7);
  EXPECT_EQ(FileSystemPath(u"/out").FindNoCase(u"\\spkScratch"), -1);
  FileSystemPath a(u"/work");
  // Append adds a separator only where one is missing, and an empty piece leaves no trailing one.
  a.Append(u"nodes").Append(u"\\4").Append(u"");
  EXPECT_EQ(S(a.Text()), u"/work/nodes/4");
  FileSystemPath b(u"/work/");
  b.Append(u"x");
  EXPECT_EQ(S(b.Text()), u"/work/x");
  EXPECT_EQ(FileSystemPath(u"/a\\b").SystemPath(), "/a/b");
}

}  // namespace
