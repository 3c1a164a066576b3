/*
 * Counts how often each text occurs and, for dates, tracks the earliest and latest text. Once the
 * distinct keys reach the byte budget the counts are dropped, and get_most_frequent then gives an
 * empty list and total 0, while the date bounds go on being updated.
 */
#include "i3s/AttributeStats.h"

namespace i3slib::i3s {

void Text_stats::add(const std::string& key) {
  if (bytes_used >= byte_budget) return;
  auto [it, inserted] = counts.try_emplace(key, 0);
  ++it->second;
  if (inserted) bytes_used += key.size();
  // Past the budget the counts would be partial: drop them all, for good.
  if (bytes_used >= byte_budget) counts.clear();
}

void Text_stats::get_most_frequent(std::vector<Value_count_text>* out, uint64_t* total) const {
  out->clear();
  *total = 0;
  if (counts.empty()) return;
  out->reserve(counts.size());
  for (const auto& [key, count] : counts) {
    out->push_back(Value_count_text{key, count});
    *total += count;
  }
  // The total was summed before the cut below, so it includes values outside the 256 most
  // frequent.
  std::sort(out->begin(), out->end(), [](const Value_count_text& a, const Value_count_text& b) { return a.count > b.count; });
  if (out->size() > k_max_most_frequent) out->resize(k_max_most_frequent);
}

void Date_stats::add(const std::string& key) {
  Text_stats::add(key);
  if (key.empty()) return;
  if (min_text.empty() || key.compare(min_text) < 0) min_text = key;
  if (max_text.empty() || key.compare(max_text) > 0) max_text = key;
}

}  // namespace i3slib::i3s
