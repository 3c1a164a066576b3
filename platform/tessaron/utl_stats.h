#pragma once
// Histo_quantized: a histogram of 8192 equal bins between lo and hi, the fine
// histogram behind the attribute statistics of a scene layer. Values outside
// [lo, hi] land in the first or the last bin; resample folds the bins into at
// most max_bins output bins covering the non-empty range.
#include <cassert>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace i3slib::utl {

template <class T, class Counter = uint64_t>
class Histo_quantized {
 public:
  static constexpr size_t k_bin_count = 8192;

  Histo_quantized(T lo_, T hi_) : m_histo(k_bin_count, 0), lo(lo_), hi(hi_), offset(static_cast<double>(lo_)) {
    const double span = range();
    // An empty or non-finite range would make the bin index meaningless; it
    // then puts every value in the first bin.
    scale = (span > 0.0 && std::isfinite(span)) ? static_cast<double>(k_bin_count) / span : 0.0;
  }

  void add(T value) { ++m_histo[bin_of(value)]; }

  size_t bin_of(T value) const {
    const double x = std::trunc((static_cast<double>(value) - offset) * scale + 0.5);
    if (!(x >= 0.0)) return 0;  // negative, or NaN from an infinite value
    if (x >= static_cast<double>(k_bin_count)) return k_bin_count - 1;
    return static_cast<size_t>(x);
  }

  // hi - lo in T's arithmetic, widened so that integers cannot overflow.
  double range() const {
    if constexpr (std::is_integral_v<T>)
      return static_cast<double>(static_cast<int64_t>(hi) - static_cast<int64_t>(lo));
    else
      return static_cast<double>(hi - lo);
  }

  void resample(std::vector<Counter>* out, double* min, double* max, int max_bins) const {
    assert(m_histo.size() && "m_histo.size()");
    out->clear();
    *min = 0.0;
    *max = 0.0;
    if (m_histo.empty() || max_bins < 1) return;
    size_t first = 0;
    while (first < m_histo.size() && m_histo[first] == 0) ++first;
    if (first == m_histo.size()) return;
    size_t last = m_histo.size();
    while (m_histo[last - 1] == 0) --last;
    const size_t span = last - first;
    const size_t k = span < static_cast<size_t>(max_bins) ? span : static_cast<size_t>(max_bins);
    const size_t step = ((k - 1) + span) / k;
    const size_t count = ((step - 1) + span) / step;
    const double width = range() / static_cast<double>(k_bin_count);
    *min = static_cast<double>(first) * width + static_cast<double>(lo);
    *max = static_cast<double>(count * step) * width + *min;
    out->assign(count, 0);
    for (size_t j = first; j < last; ++j) (*out)[(j - first) / step] += m_histo[j];
  }

  std::vector<Counter> m_histo;
  T lo;
  T hi;
  double scale;
  double offset;
};

}  // namespace i3slib::utl
