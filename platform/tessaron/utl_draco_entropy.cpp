#include "platform/tessaron/utl_draco_entropy.h"

#include <draco/compression/entropy/shannon_entropy.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace i3slib::utl {
namespace {

// Tables up to this many entries stay with their thread (16 MB); larger
// ones are made for the call and dropped.
constexpr size_t kKeptEntries = size_t{1} << 22;

// One symbol's share of the sum: frequency x log2(frequency / count), in
// double precision, added in ascending symbol order.
inline void AddTerm(double* total, int frequency, double count) {
  const double share = std::log2(static_cast<double>(frequency) / count);
  const double term = frequency * share;
  *total += term;
}

int64_t Dense(const uint32_t* symbols, int count, size_t entries, int* unique) {
  std::vector<int> frequencies(entries, 0);
  for (int i = 0; i < count; ++i) ++frequencies[symbols[i]];
  const double n = count;
  double total = 0;
  int distinct = 0;
  for (size_t s = 0; s < entries; ++s) {
    if (frequencies[s] > 0) {
      ++distinct;
      AddTerm(&total, frequencies[s], n);
    }
  }
  if (unique) *unique = distinct;
  return static_cast<int64_t>(-total);
}

}  // namespace

int64_t symbol_entropy_bits(const uint32_t* symbols, int count, int max_value, int* unique) {
  if (count <= 0 || symbols == nullptr || max_value < 0) {
    if (unique) *unique = 0;
    return 0;
  }
  const size_t entries = static_cast<size_t>(max_value) + 1;
  if (entries > kKeptEntries) return Dense(symbols, count, entries, unique);

  // All zero between calls: every entry counted here is reset below. The
  // thread's tables are looked up once (each look-up of a thread_local of a
  // shared library is a call).
  thread_local std::vector<int> kept_frequencies;
  thread_local std::vector<uint32_t> kept_seen;
  std::vector<int>& table = kept_frequencies;
  std::vector<uint32_t>& seen = kept_seen;
  if (table.size() < entries) table.resize(entries, 0);
  seen.clear();
  int* frequencies = table.data();
  for (int i = 0; i < count; ++i) {
    const uint32_t s = symbols[i];
    if (frequencies[s]++ == 0) seen.push_back(s);
  }
  const double n = count;
  double total = 0;
  // Few distinct symbols: sort them; many: one pass over the table is
  // cheaper. Either visits them in ascending order.
  if (seen.size() * 32 < entries) {
    std::sort(seen.begin(), seen.end());
    for (uint32_t s : seen) {
      AddTerm(&total, frequencies[s], n);
      frequencies[s] = 0;
    }
  } else {
    for (size_t s = 0; s < entries; ++s) {
      if (frequencies[s] > 0) {
        AddTerm(&total, frequencies[s], n);
        frequencies[s] = 0;
      }
    }
  }
  if (unique) *unique = static_cast<int>(seen.size());
  return static_cast<int64_t>(-total);
}

}  // namespace i3slib::utl

// Replaces libdraco's definition (see the header).
int64_t draco::ComputeShannonEntropy(const uint32_t* symbols, int num_symbols, int max_value,
                                     int* out_num_unique_symbols) {
  return i3slib::utl::symbol_entropy_bits(symbols, num_symbols, max_value, out_num_unique_symbols);
}
