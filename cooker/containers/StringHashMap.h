#pragma once
// Chained hash maps keyed by text (StringHashMap, hash h x 33 + c over the
// UTF-16 units) or by a number (IntStringHashMap). Chains stay sorted by
// hash (by key), so a lookup stops at the first larger entry. The bucket
// count is fixed when the map is made (at least 1).
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/plinthos/String.h"

// The chain heads and counts both maps share.
template <class Entry>
class ChainedBuckets {
 public:
  explicit ChainedBuckets(uint32_t buckets) : bucketCount_(buckets == 0 ? 1 : buckets) {
    heads_ = new Entry*[bucketCount_]();
  }
  ~ChainedBuckets() {
    Clear();
    delete[] heads_;
  }
  ChainedBuckets(const ChainedBuckets&) = delete;
  ChainedBuckets& operator=(const ChainedBuckets&) = delete;

  uint32_t BucketCount() const { return bucketCount_; }
  uint32_t EntryCount() const { return entryCount_; }
  // The chain of one bucket (for walks and tests).
  const Entry* Chain(uint32_t bucket) const { return bucket < bucketCount_ ? heads_[bucket] : nullptr; }

 protected:
  // Deletes every entry; the bucket count stays.
  void Clear() {
    for (uint32_t b = 0; b < bucketCount_; ++b) {
      for (Entry* e = heads_[b]; e != nullptr;) {
        Entry* next = e->next;
        delete e;
        e = next;
      }
      heads_[b] = nullptr;
    }
    entryCount_ = 0;
  }
  uint32_t bucketCount_;
  uint32_t entryCount_ = 0;
  Entry** heads_;
};

struct StringHashEntry {
  String key;
  int32_t value = 0;
  StringHashEntry* next = nullptr;
  uint32_t hash = 0;
};

struct IntStringHashEntry {
  int32_t key = 0;
  String value;
  IntStringHashEntry* next = nullptr;
  int32_t keyAgain = 0;
};

class StringHashMap : public ChainedBuckets<StringHashEntry> {
 public:
  using Entry = StringHashEntry;
  explicit StringHashMap(uint32_t buckets = 17) : ChainedBuckets(buckets) {}

  static uint32_t Hash(std::u16string_view text) {
    uint32_t h = 0;
    for (char16_t c : text) h = h * 33u + static_cast<uint32_t>(c);
    return h;
  }

  static bool Find(const StringHashMap* map, std::u16string_view text, int32_t* value) {
    const uint32_t h = Hash(text);
    for (const Entry* e = map->heads_[h % map->bucketCount_]; e != nullptr && e->hash <= h; e = e->next) {
      if (e->hash == h && e->key.View() == text) {
        if (value != nullptr) *value = e->value;
        return true;
      }
    }
    return false;
  }
  // 1 when the text was present (its value replaced), 0 for a new entry.
  static int Insert(StringHashMap* map, std::u16string_view text, int32_t value) {
    const uint32_t h = Hash(text);
    Entry** link = &map->heads_[h % map->bucketCount_];
    while (*link != nullptr && (*link)->hash < h) link = &(*link)->next;
    for (Entry* e = *link; e != nullptr && e->hash == h; e = e->next) {
      if (e->key.View() == text) {
        e->value = value;
        return 1;
      }
    }
    Entry* fresh = new Entry{String(text), value, *link, h};
    *link = fresh;
    ++map->entryCount_;
    return 0;
  }
  // Destroys every entry; the bucket count stays.
  static void RemoveAll(StringHashMap* map) { map->Clear(); }
};

class IntStringHashMap : public ChainedBuckets<IntStringHashEntry> {
 public:
  using Entry = IntStringHashEntry;
  explicit IntStringHashMap(uint32_t buckets = 17) : ChainedBuckets(buckets) {}

  // The text is consumed (moved from). 1 when the key was present.
  static int Insert(IntStringHashMap* map, int32_t key, String&& text) {
    Entry** link = &map->heads_[map->Bucket(key)];
    while (*link != nullptr && (*link)->key < key) link = &(*link)->next;
    if (*link != nullptr && (*link)->key == key) {
      (*link)->value = std::move(text);
      return 1;
    }
    *link = new Entry{key, std::move(text), *link, key};
    ++map->entryCount_;
    return 0;
  }
  // The stored text, or null.
  static const String* Find(const IntStringHashMap* map, int32_t key) {
    for (const Entry* e = map->heads_[map->Bucket(key)]; e != nullptr && e->key <= key; e = e->next) {
      if (e->key == key) return &e->value;
    }
    return nullptr;
  }
  static void RemoveAll(IntStringHashMap* map) { map->Clear(); }

 private:
  // The key modulo the bucket count, as an unsigned remainder so that a
  // negative key still lands in a bucket.
  uint32_t Bucket(int32_t key) const { return static_cast<uint32_t>(key) % bucketCount_; }
};
