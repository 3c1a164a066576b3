// Exported helper classes, constants and small helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "framework/ExportedClasses.h"
#include "platform/plinthos/ServerLogger.h"
#include "platform/plinthos/ThreadMutex.h"
#include "platform/procyra/ServerMsgMgr.h"

namespace {

// Each case runs in place on a String, so the expected text is the whole path after the call and
// not just the character added.
TEST(ExportedHelpers, EnsureTrailingSeparator) {
  struct Case {
    const char16_t* path;
    const char16_t* expected;
  };
  // A path that holds forward slashes alone gets '/', as C:/cache/x does. One with a backslash, or
  // with no separator, gets a backslash: a\b/c becomes a\b/c\. A path that already ends in either
  // separator stays as it is.
  const Case cases[] = {
      {u"C:/cache/x", u"C:/cache/x/"}, {u"cache", u"cache\\"},       {u"C:\\cache\\", u"C:\\cache\\"},
      {u"a\\b/c", u"a\\b/c\\"},        {u"/srv/cache/", u"/srv/cache/"}, {u"", u"\\"},
  };
  for (const Case& c : cases) {
    String path(c.path);
    EnsureTrailingSeparator(path);
    EXPECT_EQ(path.View(), std::u16string_view(c.expected));
  }
}

TEST(ExportedHelpers, Constants) {
  // asin(1) is pi/2, so 90 / asin(1) is 180/pi and its inverse pi/180. The comparison is exact, so
  // the constant must be computed with the same roundings; the next check allows a few units in
  // the last place.
  EXPECT_EQ(DegreesToRadians, 1.0 / (90.0 / std::asin(1.0)));
  EXPECT_DOUBLE_EQ(DegreesToRadians * 180.0, M_PI);
  EXPECT_EQ(velmar::FileUrlPrefix().View(), u"file:");
  EXPECT_EQ(velmar::LayerCacheDescriptionFile().View(), u"voz.xml");
  EXPECT_EQ(velmar::UploadFileKeyword().View(), u"uploadfile");
  EXPECT_EQ(velmar::EnlargeLogoCreditBitmapValue().View(), u"EnlargeLogoCreditBitmap");
  EXPECT_EQ(velmar::SettingsKeyText().View(), u"SOFTWARE\\VELMAR\\Nimbrel\\Settings");
}

TEST(ExportedHelpers, MutexConstructors) {
  // The argument overrides what the type name says: false gives a lock that is not recursive,
  // while the default constructor gives a recursive one.
  Thread::recursive_mutex chosen(false);
  EXPECT_FALSE(chosen.is_recursive());
  Thread::recursive_mutex recursive;
  EXPECT_TRUE(recursive.is_recursive());
  Thread::mutex plain;
  EXPECT_FALSE(plain.is_recursive());
  Thread::recursive_shared_mutex shared;
  EXPECT_TRUE(shared.is_recursive());
  // Bit 31 and bits 10 to 19 do not overlap, so both can live in one 32-bit state word.
  EXPECT_EQ(Thread::Detail::shared_mutex::writers_block_bit, 0x80000000u);
  EXPECT_EQ(Thread::Detail::shared_mutex::readers_waiting_mask, 0xFFC00u);
}

TEST(ExportedHelpers, WillLogFollowsTheServerLogger) {
  ServerMsgMgr manager;
  // The level is shared by the whole process, so it is kept here and put back at the end for the
  // tests that follow.
  const int level = ServerLogger::Level();
  ServerLogger::SetLevel(2);
  EXPECT_TRUE(manager.willLog(1));
  EXPECT_TRUE(manager.willLog(2));
  EXPECT_FALSE(manager.willLog(3));
  ServerLogger::SetLevel(0);
  EXPECT_FALSE(manager.willLog(1));
  ServerLogger::SetLevel(level);
}

TEST(ExportedHelpers, GlConfigurationCopiesAndMoves) {
  GlConfigurationHelper config;
  // The version has text after its number, and the extension list has blanks at both ends and a
  // doubled one between names; parsing must cope with both.
  config.SetFromTexts("Mesa", "llvmpipe", "4.5 (Compatibility Profile) Mesa 22.3", "4.50",
                      " GL_ARB_multitexture  GL_EXT_texture_compression_s3tc ");
  EXPECT_EQ(config.MajorVersion(), 4);
  EXPECT_EQ(config.MinorVersion(), 5);
  EXPECT_TRUE(config.HasExtension(String(u"GL_EXT_texture_compression_s3tc")));
  EXPECT_FALSE(config.HasExtension(String(u"")));
  struct VersionCase {
    const char* asked;
    int answer;
  };
  // The major number decides before the minor one: 4.5 passes against 1.2 and 4.5 but not 4.6.
  // Text without a version answers 0.
  for (VersionCase c : {VersionCase{"1.2", 1}, VersionCase{"4.5", 1}, VersionCase{"4.6", 0},
                        VersionCase{"5.0", 0}, VersionCase{"garbage", 0}})
    EXPECT_EQ(config.IsVersionGreaterOrEqualTo(c.asked), c.answer) << c.asked;

  GlConfigurationHelper copy(config);
  EXPECT_EQ(copy.Renderer().View(), u"llvmpipe");
  EXPECT_EQ(copy.MinorVersion(), 5);
  EXPECT_TRUE(copy.HasExtension(String(u"GL_ARB_multitexture")));
  GlConfigurationHelper moved(std::move(copy));
  EXPECT_EQ(moved.Vendor().View(), u"Mesa");
  EXPECT_TRUE(moved.HasExtension(String(u"GL_ARB_multitexture")));
  GlConfigurationHelper assigned;
  assigned = config;
  EXPECT_EQ(assigned.ShadingLanguageVersion().View(), u"4.50");
  GlConfigurationHelper old;
  // Starts from 1.1 so that a move assignment that left the old numbers in place would show.
  old.SetFromTexts("x", "y", "1.1", "", "");
  old = std::move(assigned);
  EXPECT_EQ(old.MajorVersion(), 4);
  EXPECT_EQ(old.Version(), config.Version());
  GlConfigurationHelper old11;
  old11.SetFromTexts("x", "y", "1.1", "", "");
  EXPECT_EQ(old11.IsVersionGreaterOrEqualTo("1.2"), 0);
}

}  // namespace
