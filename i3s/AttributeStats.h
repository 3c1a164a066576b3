#pragma once
// Accumulators of the attribute statistics of a scene layer: totals, mean and
// sample standard deviation, histograms and most frequent values of numeric
// fields; counts and most frequent values of text and date fields, with the
// earliest and latest date text. The caller reads a field's values twice:
// once to fill Basic_stats, then once more through Value_stats::add, so that
// the histogram bounds (mean -/+ 4 standard deviations) are known up front.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/tessaron/utl_stats.h"

namespace i3slib::i3s {

struct Value_count_num {
  double value = 0.0;
  uint64_t count = 0;
};
struct Value_count_text {
  std::string value;
  uint64_t count = 0;
};

struct Value_stats_result {
  double min = 0.0;
  double max = 0.0;
  double avg = 0.0;
  double stddev = 0.0;
  double count = 0.0;
  double sum = 0.0;
  double variance = 0.0;
  double histogram_min = 0.0;
  double histogram_max = 0.0;
  std::vector<uint64_t> histogram_counts;
  std::vector<Value_count_num> most_frequent;
};

inline constexpr size_t k_max_most_frequent = 256;
inline constexpr int k_max_histogram_bins = 256;

// False for NaN and the infinities: no statistic is defined over them.
template <class T>
bool detail_is_finite(T v) {
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(v);
  else return true;
}

template <class T>
struct Basic_stats {
  static_assert(std::is_same_v<T, short> || std::is_same_v<T, int> || std::is_same_v<T, float> ||
                std::is_same_v<T, double>);
  T min = std::numeric_limits<T>::max();
  T max = std::numeric_limits<T>::lowest();
  uint64_t count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;

  // The first pass of the caller. Values that are not finite count as nulls.
  void add(T v) {
    if (!detail_is_finite(v)) return;
    if (v < min) min = v;
    if (v > max) max = v;
    ++count;
    const double d = static_cast<double>(v);
    sum += d;
    sum_sq += d * d;
  }

  void get_mean_and_std_dev(double* mean, double* std_dev) const {
    *mean = 0.0;
    *std_dev = 0.0;
    if (count == 0) return;
    const double n = static_cast<double>(count);
    *mean = sum / n;
    if (count >= 2) {
      const double r = (n * sum_sq - sum * sum) / ((n - 1.0) * n);
      *std_dev = r >= 0.0 ? std::sqrt(r) : 0.0;  // NaN fails the test too
    }
  }
};

namespace detail {

// T(x): integers truncate toward zero, float rounds to nearest; values beyond
// T's range are clamped first so that the conversion is defined.
template <class T>
T clamp_to(double x) {
  if (std::isnan(x)) return T(0);
  const double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (x <= lo) return std::numeric_limits<T>::lowest();
  if (x >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(x);
}

// a - b in T's arithmetic, 32-bit integers widened to 64 bits.
template <class T>
auto difference(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<int64_t>(a) - static_cast<int64_t>(b);
  else return a - b;
}

}  // namespace detail

template <class T>
class Value_stats {
 public:
  static constexpr uint32_t max_distinct = 65536;

  Basic_stats<T> stats;

  void add(T v) {
    if (!detail_is_finite(v)) return;  // a null, as in the first pass
    if (!histogram) {
      double m, d;
      stats.get_mean_and_std_dev(&m, &d);
      histogram = std::make_unique<utl::Histo_quantized<T, uint64_t>>(detail::clamp_to<T>(m - 4.0 * d),
                                                                       detail::clamp_to<T>(m + 4.0 * d));
      value_counts = std::make_unique<std::unordered_map<T, uint64_t>>();
    }
    if (value_counts) ++(*value_counts)[v];
    histogram->add(v);
    if (value_counts && value_counts->size() > max_distinct) value_counts.reset();
  }

  void get_result(Value_stats_result* out) const {
    *out = Value_stats_result();
    if (stats.count == 0) return;
    out->count = static_cast<double>(stats.count);
    out->min = static_cast<double>(stats.min);
    out->max = static_cast<double>(stats.max);
    stats.get_mean_and_std_dev(&out->avg, &out->stddev);
    out->sum = stats.sum;
    out->variance = out->stddev * out->stddev;
    if (!histogram) return;  // totals without a second pass
    if (!value_counts) {
      histogram->resample(&out->histogram_counts, &out->histogram_min, &out->histogram_max, k_max_histogram_bins);
      return;
    }
    out->most_frequent.reserve(value_counts->size());
    for (const auto& [value, count] : *value_counts)
      out->most_frequent.push_back(Value_count_num{static_cast<double>(value), count});
    std::sort(out->most_frequent.begin(), out->most_frequent.end(),
              [](const Value_count_num& a, const Value_count_num& b) { return a.count > b.count; });
    if (out->most_frequent.size() > k_max_most_frequent) out->most_frequent.resize(k_max_most_frequent);
    exact_histogram(out);
  }

  std::unique_ptr<std::unordered_map<T, uint64_t>> value_counts;
  std::unique_ptr<utl::Histo_quantized<T, uint64_t>> histogram;

 private:
  void exact_histogram(Value_stats_result* out) const {
    T mn = value_counts->begin()->first;
    T mx = mn;
    for (const auto& entry : *value_counts) {
      mn = std::min(mn, entry.first);
      mx = std::max(mx, entry.first);
    }
    // A float range beyond FLT_MAX is taken in double; one beyond DBL_MAX
    // leaves the histogram out.
    const auto range = detail::difference(mx, mn);
    const bool wide = !std::isfinite(static_cast<double>(range));
    const auto diff = [wide](T a, T b) {
      return wide ? static_cast<double>(a) - static_cast<double>(b) : static_cast<double>(detail::difference(a, b));
    };
    const double r = diff(mx, mn);
    const double r1 = wide ? r + 1.0 : static_cast<double>(range + 1);  // bins or scale
    if (!std::isfinite(r1)) return;
    if (r < 256) {
      const auto bins = static_cast<size_t>(std::trunc(r1));
      out->histogram_counts.assign(bins, 0);
      for (const auto& [v, c] : *value_counts) {
        auto i = static_cast<size_t>(std::trunc(diff(v, mn)));
        if (i >= bins) i = bins - 1;  // float rounding at the top edge
        out->histogram_counts[i] += c;
      }
    } else {
      out->histogram_counts.assign(256, 0);
      const double s = 256.0 / r1;
      auto half_up = [](double x) { return static_cast<uint64_t>(std::trunc(x + 0.5)); };
      for (const auto& [v, c] : *value_counts) {
        const double p = diff(v, mn) * s;
        double ip = std::floor(p);
        if (ip > 255.0) ip = 255.0;
        const double f = p - ip;
        const auto i = static_cast<size_t>(ip);
        out->histogram_counts[i] += half_up(static_cast<double>(c) * (1.0 - f));
        out->histogram_counts[std::min<size_t>(i + 1, 255)] += half_up(static_cast<double>(c) * f);
      }
    }
    out->histogram_min = static_cast<double>(mn);
    out->histogram_max = static_cast<double>(mx) + 1.0;
  }
};

class Text_stats {
 public:
  static constexpr uint64_t byte_budget = 10485760;  // 10 MiB of distinct keys

  void add(const std::string& key);
  void get_most_frequent(std::vector<Value_count_text>* out, uint64_t* total) const;

  uint64_t bytes_used = 0;
  std::unordered_map<std::string, uint64_t> counts;
};

struct Text_stats_result {
  uint64_t total = 0;
  std::vector<Value_count_text> most_frequent;
};

class Date_stats : public Text_stats {
 public:
  // Counts the text, then keeps the smallest and the largest (byte order,
  // which is time order for the cache's ISO 8601 texts).
  void add(const std::string& key);

  std::string min_text;
  std::string max_text;
};

struct Date_stats_result {
  std::string min_text;
  std::string max_text;
  uint64_t total = 0;
  std::vector<Value_count_text> most_frequent;
};

}  // namespace i3slib::i3s
