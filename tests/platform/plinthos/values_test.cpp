/*
 * Checks three small support parts: the record of failed integer conversions, the level filter of
 * the server logger, and the point and envelope arithmetic. The first two keep state shared by the
 * process, so their tests put it back at the end. The geometry tests work on local values and need
 * no order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/plinthos/ConversionErrors.h"
#include "platform/plinthos/Geometry.h"
#include "platform/plinthos/ServerLogger.h"

namespace {

TEST(ConversionErrors, CountErrorIsObservable) {
  // The counters outlive a test, so they are cleared before anything is counted.
  nimbrel::plinthos::ResetConversionErrors();
  testing::internal::CaptureStderr();
  // This is 4294967296, one more than 32 unsigned bits can hold.
  LogCountConversionError(0x100000000LL);
  LogCountConversionError(-5000000000LL);
  LogOIDConversionError(1LL << 40);
  Detail::ext_assertDlg("is_ok", "Writer::End");
  const std::string err = testing::internal::GetCapturedStderr();
  const auto record = nimbrel::plinthos::ConversionErrors();
  EXPECT_EQ(record.countErrors, 2u);
  // Only the most recent value is kept, while the counter covers both calls.
  EXPECT_EQ(record.lastCount, -5000000000LL);
  EXPECT_EQ(record.oidErrors, 1u);
  EXPECT_EQ(record.lastOid, 1LL << 40);
  EXPECT_EQ(record.assertions, 1u);
  EXPECT_NE(err.find("4294967296"), std::string::npos);
  EXPECT_NE(err.find("is_ok"), std::string::npos);
  // Each of the four calls writes exactly one line, whatever its kind.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);
  nimbrel::plinthos::ResetConversionErrors();
  EXPECT_EQ(nimbrel::plinthos::ConversionErrors().countErrors, 0u);
}

TEST(ServerLogger, LevelDecidesWhatIsLogged) {
  EXPECT_EQ(ServerLogger::Level(), ServerLogger::kDefaultLevel);
  for (int type : {1, 2, 3}) EXPECT_TRUE(ServerLogger::WillLog(type)) << type;
  // Types start at 1 and are logged up to the current level, so 0 is refused as well as 4.
  EXPECT_FALSE(ServerLogger::WillLog(4));
  EXPECT_FALSE(ServerLogger::WillLog(0));
  ServerLogger::SetLevel(1);
  EXPECT_TRUE(ServerLogger::WillLog(1));
  EXPECT_FALSE(ServerLogger::WillLog(2));
  // The level is static; leaving it at 1 would break any later test that expects the default.
  ServerLogger::SetLevel(ServerLogger::kDefaultLevel);
}

TEST(Geometry, PointZVectorOperations) {
  const WKSPointZ a{3, 0, 4}, x{1, 0, 0}, y{0, 1, 0};
  EXPECT_DOUBLE_EQ(a.Norm(2), 5.0);
  // The argument selects the norm: 1 adds the absolute values, 3 + 0 + 4 = 7, and 2 gives the
  // square root of 9 + 16.
  EXPECT_DOUBLE_EQ(a.Norm(1), 7.0);
  const WKSPointZ u = a.Unit();
  EXPECT_DOUBLE_EQ(u.X, 0.6);
  EXPECT_DOUBLE_EQ(u.Z, 0.8);
  // The zero vector has no direction and comes back unchanged, not as the NaN that dividing by its
  // length would give.
  EXPECT_EQ((WKSPointZ{0, 0, 0}.Unit()), (WKSPointZ{0, 0, 0}));
  EXPECT_EQ(x % y, (WKSPointZ{0, 0, 1}));  // cross product
  EXPECT_DOUBLE_EQ(a.Dot(x), 3.0);
  EXPECT_EQ(a + x, (WKSPointZ{4, 0, 4}));
  EXPECT_EQ(a - x, (WKSPointZ{2, 0, 4}));
  EXPECT_EQ(a * 2.0, (WKSPointZ{6, 0, 8}));
  EXPECT_EQ(2.0 * a, a * 2.0);
  EXPECT_DOUBLE_EQ(a.Distance(WKSPointZ{0, 0, 0}), 5.0);
  // Equality is exact and has no tolerance.
  EXPECT_FALSE((WKSPointZ{1, 2, 3}) == (WKSPointZ{1, 2, 3.0000001}));
}

TEST(Geometry, EmptyMarker) {
  WKSPointZ p{1, 2, 3};
  EXPECT_FALSE(p.IsEmpty());
  p.SetEmpty();
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(std::isnan(p.Y) && std::isnan(p.Z));
  // NaN differs from itself, so comparing coordinates alone would call two empty points different;
  // the operator has to treat emptiness separately.
  EXPECT_EQ(p, WKSPointZ::Empty());
  WKSPoint q{1, 1};
  EXPECT_DOUBLE_EQ(q.DistanceSquared(WKSPoint{4, 5}), 25.0);
  q.SetEmpty();
  EXPECT_TRUE(q.IsEmpty());
}

TEST(Geometry, Envelopes) {
  const WKSEnvelope a{0, 0, 10, 10};
  EXPECT_TRUE(a.Intersects(WKSEnvelope{10, 10, 20, 20}));  // touching counts
  EXPECT_FALSE(a.Intersects(WKSEnvelope{11, 0, 20, 5}));
  WKSEnvelope e;
  e.SetEmpty();
  EXPECT_FALSE(a.Intersects(e));
  // The first point added to an empty envelope becomes both its minimum and maximum. After (2, 3)
  // and (-1, 5) it spans -1 to 2 and 3 to 5.
  e.Union(WKSPoint{2, 3});
  e.Union(WKSPoint{-1, 5});
  EXPECT_EQ(e.XMin, -1);
  EXPECT_EQ(e.YMax, 5);
  WKSEnvelopeZ z;
  z.SetEmpty();
  z.Union(WKSPointZ{1, 2, 3});
  z.Union(WKSPointZ{3, 4, 5});
  EXPECT_EQ(z.Center(), (WKSPointZ{2, 3, 4}));
  EXPECT_DOUBLE_EQ(z.Depth(), 2.0);
}

}  // namespace
