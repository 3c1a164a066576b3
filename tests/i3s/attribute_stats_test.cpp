/*
 * Checks the statistics of numeric, text and date columns: count, mean, spread, histogram and most
 * frequent values. The numeric tests go through Compute, which feeds a column twice and collects
 * one result. Small columns are compared with figures worked out by hand. A real dBASE column is
 * compared with a second, plainer calculation written here, and that test is skipped where the
 * data file is not installed. The closing test covers values that are not finite and ranges too
 * wide for the type.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i3s/AttributeStats.h"

namespace i3s = i3slib::i3s;

namespace {

// The order of the passes matters: the first gathers the basic statistics of the whole column, and
// the second adds the values with those already complete. One combined loop would show add() only
// the statistics so far.
template <class T>
i3s::Value_stats_result Compute(const std::vector<T>& values) {
  i3s::Value_stats<T> s;
  for (T v : values) s.stats.add(v);
  for (T v : values) s.add(v);
  i3s::Value_stats_result r;
  s.get_result(&r);
  return r;
}

TEST(ValueStats, SmallCases) {
  const auto none = Compute<int>({});
  EXPECT_EQ(none.count, 0.0);
  EXPECT_TRUE(none.histogram_counts.empty() && none.most_frequent.empty());

  const auto seven = Compute<int>({7});
  EXPECT_EQ(seven.avg, 7.0);
  EXPECT_EQ(seven.stddev, 0.0);
  // A narrow range gets one bin per unit, max - min + 1 of them, and the upper edge is max + 1. A
  // single 7 therefore gives one bin from 7 to 8.
  EXPECT_EQ(seven.histogram_counts, (std::vector<uint64_t>{1}));
  EXPECT_EQ(seven.histogram_min, 7.0);
  EXPECT_EQ(seven.histogram_max, 8.0);
  ASSERT_EQ(seven.most_frequent.size(), 1u);
  EXPECT_EQ(seven.most_frequent[0].value, 7.0);

  const auto three = Compute<int>({0, 2, 4});
  EXPECT_EQ(three.avg, 2.0);
  // This is the sample deviation: the squares 4 + 0 + 4 are divided by 3 - 1, giving a variance of
  // 4.
  EXPECT_EQ(three.stddev, 2.0);
  EXPECT_EQ(three.variance, 4.0);
  EXPECT_EQ(three.histogram_counts, (std::vector<uint64_t>{1, 0, 1, 0, 1}));
  EXPECT_EQ(three.histogram_max, 5.0);
  EXPECT_EQ(three.most_frequent.size(), 3u);

  // The range would need 257 unit bins, one over the limit, so it is scaled to 256. The value 256
  // lands at 256 * 256 / 257, about 255.004, which is the last bin.
  const auto wide = Compute<int>({0, 0, 0, 256});
  ASSERT_EQ(wide.histogram_counts.size(), 256u);
  EXPECT_EQ(wide.histogram_counts[0], 3u);
  EXPECT_EQ(wide.histogram_counts[255], 1u);
  EXPECT_EQ(wide.histogram_max, 257.0);

  const auto floats = Compute<float>({0.2f, 0.7f, 1.5f});
  // Bins are counted from the minimum, not from whole numbers: 0.7 lies 0.5 above 0.2 and shares
  // bin 0, while 1.5 lies 1.3 above it and falls in bin 1.
  EXPECT_EQ(floats.histogram_counts, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(floats.histogram_min, static_cast<double>(0.2f));
  EXPECT_EQ(floats.histogram_max, 2.5);

  const auto shorts = Compute<short>({-32768, 32767});  // m +- 4d beyond short
  EXPECT_EQ(shorts.min, -32768.0);
  ASSERT_EQ(shorts.histogram_counts.size(), 256u);
}

TEST(ValueStats, PastTheDistinctLimitTheFineHistogramIsResampled) {
  // 65537 different values are one more than 65536. Past that limit no most frequent values are
  // reported, and the histogram has to come from the fine bins, yet every value must still be
  // counted in it.
  std::vector<int> values(65537);
  for (int i = 0; i < 65537; ++i) values[i] = i * 3;
  const auto r = Compute<int>(values);
  EXPECT_TRUE(r.most_frequent.empty());
  ASSERT_FALSE(r.histogram_counts.empty());
  EXPECT_LE(r.histogram_counts.size(), 256u);
  uint64_t total = 0;
  for (uint64_t c : r.histogram_counts) total += c;
  EXPECT_EQ(total, 65537u);
  // The lower edge is the lower edge of the first non-empty fine bin, which
  // holds the minimum.
  EXPECT_LE(r.histogram_min, 0.0);
  // The upper edge comes from the fine bins too, so it may fall short of the maximum by up to one
  // output bin.
  EXPECT_GE(r.histogram_max, r.max - (r.histogram_max - r.histogram_min) / 256.0);
}

TEST(ValueStats, MostFrequentIsCutAt256) {
  std::vector<double> values;
  // 300 different values stay well under the distinct limit, so here only the length of the list
  // is cut.
  for (int i = 0; i < 300; ++i) values.push_back(i * 0.5);
  EXPECT_EQ(Compute<double>(values).most_frequent.size(), 256u);
}

TEST(TextStats, BudgetAndDates) {
  i3s::Text_stats t;
  t.add("a");
  t.add("bb");
  t.add("a");
  std::vector<i3s::Value_count_text> out;
  uint64_t total = 0;
  t.get_most_frequent(&out, &total);
  EXPECT_EQ(total, 3u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, "a");
  EXPECT_EQ(out[0].count, 2u);

  i3s::Text_stats big;
  big.add("x");
  // With the "x" before it this makes 10485760 bytes, exactly 10 MiB. Reaching the budget is
  // enough to drop everything, the total included, and the later "z" does not start a new count.
  big.add(std::string(10485759, 'y'));  // reaches the budget exactly
  big.add("z");
  big.get_most_frequent(&out, &total);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(out.empty());

  // Texts of this fixed form sort in time order, so the earliest and latest dates are also the
  // smallest and largest strings.
  i3s::Date_stats d;
  d.add("2020-05-01T00:00:00.000Z");
  d.add("2019-12-31T23:59:59.000Z");
  EXPECT_EQ(d.min_text, "2019-12-31T23:59:59.000Z");
  EXPECT_EQ(d.max_text, "2020-05-01T00:00:00.000Z");
}

// ---- real data: a numeric column of the GSHHS shapefiles' dBASE table

struct DbfColumn {
  std::vector<double> values;
};

// Reads the numeric field name of a dBASE III table: header (record count at
// 4, header length at 8, record length at 10), 32-byte field descriptors from
// 32 until 0x0D, then records of a deletion flag and the fields as text.
bool ReadDbfColumn(const char* path, const char* name, DbfColumn* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 32) return false;
  // The numbers are little-endian. The top byte is widened to uint32_t first, since shifting a
  // value of 128 or more by 24 would not fit in an int.
  auto u32 = [&](size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; };
  auto u16 = [&](size_t at) { return uint32_t(b[at] | b[at + 1] << 8); };
  const uint32_t records = u32(4), headerLength = u16(8), recordLength = u16(10);
  // The offset starts at 1 to step over the deletion flag, then grows by the length of each field
  // ahead of the wanted one.
  size_t offset = 1, length = 0;
  bool found = false;
  for (size_t at = 32; at + 32 <= b.size() && b[at] != 0x0D; at += 32) {
    // A name may fill all 11 bytes without a closing zero, so its length is bounded.
    const std::string field(reinterpret_cast<const char*>(&b[at]), strnlen(reinterpret_cast<const char*>(&b[at]), 11));
    if (field == name) {
      length = b[at + 16];
      found = true;
      break;
    }
    offset += b[at + 16];
  }
  // The product is taken in size_t, as 32 bits could overflow and let a wrong record count pass.
  if (!found || headerLength + size_t(records) * recordLength > b.size()) return false;
  for (uint32_t r = 0; r < records; ++r) {
    const size_t at = headerLength + size_t(r) * recordLength;
    if (b[at] == '*') continue;  // deleted
    // The copy gives strtod an end to stop at. Fields follow one another without separators, so
    // reading in place could run on into the next field's digits.
    const std::string text(reinterpret_cast<const char*>(&b[at + offset]), length);
    out->values.push_back(std::strtod(text.c_str(), nullptr));
  }
  return true;
}

constexpr const char* kGshhs = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.dbf";

// Mean and sample standard deviation the long way (two passes, long double).
void Independent(const std::vector<double>& v, double* mean, double* sd) {
  long double s = 0;
  for (double x : v) s += x;
  const long double m = s / v.size();
  long double q = 0;
  for (double x : v) q += (x - m) * (x - m);
  *mean = static_cast<double>(m);
  *sd = static_cast<double>(std::sqrt(q / (v.size() - 1)));
}

// The column must not be empty and must stay under the distinct limit, because the expected
// histogram is built from the distinct values. Both element types used here, double and int,
// convert to double without loss.
template <class T>
void CheckAgainstIndependent(const std::vector<T>& column) {
  std::vector<double> v(column.begin(), column.end());
  const auto r = Compute<T>(column);
  double mean, sd;
  Independent(v, &mean, &sd);
  EXPECT_EQ(r.count, static_cast<double>(v.size()));
  EXPECT_EQ(r.min, *std::min_element(v.begin(), v.end()));
  EXPECT_EQ(r.max, *std::max_element(v.begin(), v.end()));
  // The tolerances scale with the expected value, so they suit large areas and small ids alike.
  EXPECT_NEAR(r.avg, mean, std::fabs(mean) * 1e-12);
  EXPECT_NEAR(r.stddev, sd, sd * 1e-6);
  EXPECT_NEAR(r.variance, sd * sd, sd * sd * 1e-6);

  // Most frequent values: counts from a map of our own, largest first.
  std::map<double, uint64_t> counts;
  for (double x : v) ++counts[x];
  std::vector<uint64_t> expected;
  for (const auto& [value, count] : counts) expected.push_back(count);
  std::sort(expected.rbegin(), expected.rend());
  expected.resize(std::min<size_t>(expected.size(), 256));
  ASSERT_EQ(r.most_frequent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.most_frequent[i].count, expected[i]);
    // Values with equal counts may come in any order, so each reported value is looked up by its
    // own count instead of being matched to a fixed place.
    EXPECT_EQ(counts.at(r.most_frequent[i].value), r.most_frequent[i].count);
  }

  // Histogram over the distinct values: bounds, and bins from the weighted
  // split worked out here.
  const double mn = counts.begin()->first, mx = counts.rbegin()->first;
  EXPECT_EQ(r.histogram_min, mn);
  EXPECT_EQ(r.histogram_max, mx + 1.0);
  std::vector<uint64_t> bins;
  if (mx - mn < 256) {
    bins.assign(static_cast<size_t>(mx - mn + 1), 0);
    for (const auto& [value, count] : counts) bins[static_cast<size_t>(value - mn)] += count;
  } else {
    bins.assign(256, 0);
    for (const auto& [value, count] : counts) {
      // A value's count is shared between two neighbouring bins by its position. With values from
      // 0 to 511 the scale is 0.5, so 3 lies at 1.5 and gives half its count to bin 1 and half to
      // bin 2.
      const double p = (value - mn) * (256.0 / (mx - mn + 1));
      const size_t i = std::min<size_t>(static_cast<size_t>(p), 255);
      const double f = p - i;
      bins[i] += static_cast<uint64_t>(count * (1 - f) + 0.5);
      // At the upper end there is no next bin, so the last one takes both shares.
      bins[std::min<size_t>(i + 1, 255)] += static_cast<uint64_t>(count * f + 0.5);
    }
  }
  EXPECT_EQ(r.histogram_counts, bins);
  uint64_t total = 0;
  for (uint64_t c : r.histogram_counts) total += c;
  // Each share is rounded separately, so a distinct value can add one too many: a count of 1 split
  // in halves puts 1 in both bins. The total may thus be off by up to one per distinct value.
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(v.size()), static_cast<double>(counts.size()));
}

TEST(ValueStatsRealData, GshhsAreaAndSiblingColumns) {
  if (!std::filesystem::exists(kGshhs)) GTEST_SKIP() << "python-cartopy-data is not installed (" << kGshhs << ")";
  DbfColumn area, sibling;
  ASSERT_TRUE(ReadDbfColumn(kGshhs, "area", &area));
  ASSERT_TRUE(ReadDbfColumn(kGshhs, "sibling_id", &sibling));
  // Guards against a parse that finds the column but hardly any records, which would make the
  // comparison nearly empty.
  ASSERT_GT(area.values.size(), 4000u);
  CheckAgainstIndependent<double>(area.values);
  std::vector<int> ints(sibling.values.begin(), sibling.values.end());
  CheckAgainstIndependent<int>(ints);
  std::vector<float> floats(area.values.begin(), area.values.end());
  const auto r = Compute<float>(floats);
  EXPECT_EQ(r.max, static_cast<double>(*std::max_element(floats.begin(), floats.end())));
}

}  // namespace

namespace {

// Values that are not finite are nulls; a range beyond the type's own
// arithmetic is taken in double, or the histogram is left out.
TEST(ValueStats, NonFiniteValuesAndOverflowingRanges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float fmax = std::numeric_limits<float>::max();
  // The NaN counts neither in the total nor in the histogram, which keeps its single bin for 1.
  const auto withNan = Compute<float>({1.0f, nan});
  EXPECT_EQ(withNan.count, 1.0);
  EXPECT_EQ(withNan.histogram_counts, (std::vector<uint64_t>{1}));
  EXPECT_EQ(withNan.histogram_min, 1.0);

  const auto withInf = Compute<float>({0.0f, inf, -inf});
  EXPECT_EQ(withInf.count, 1.0);
  EXPECT_EQ(withInf.max, 0.0);
  EXPECT_EQ(withInf.histogram_counts, (std::vector<uint64_t>{1}));

  // The range is twice the largest float and overflows to infinity in float, but it fits in a
  // double. The two values must then land in the first and the last bin.
  const auto floatRange = Compute<float>({-fmax, fmax});
  ASSERT_EQ(floatRange.histogram_counts.size(), 256u);
  EXPECT_EQ(floatRange.histogram_counts[0], 1u);
  EXPECT_EQ(floatRange.histogram_counts[255], 1u);
  uint64_t total = 0;
  for (uint64_t c : floatRange.histogram_counts) total += c;
  EXPECT_EQ(total, 2u);

  const double dmax = std::numeric_limits<double>::max();
  // Twice the largest double fits no wider type here, so the histogram stays empty while the count
  // and the most frequent values are still reported.
  const auto doubleRange = Compute<double>({-dmax, dmax});
  EXPECT_EQ(doubleRange.count, 2.0);
  EXPECT_TRUE(doubleRange.histogram_counts.empty());
  EXPECT_EQ(doubleRange.most_frequent.size(), 2u);
}

}  // namespace
