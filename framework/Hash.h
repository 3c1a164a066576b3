#pragma once
// Hash<K, V, HashProc>: a chained hash table with a bucket count fixed at
// construction. Each chain is kept in ascending order of the stored hash, so
// that a miss stops at the first node with a larger hash.
#include <cstdint>
#include <new>

namespace velmar {

// The tile cache's texture and symbol tables and the document factory's
// per-thread table: ids that differ mostly above the low four bits.
struct HashProcShift4 {
  static uint32_t Hash(uint32_t key) { return key >> 4; }
};

// Selected feature ids of a layer.
struct HashProcIdentity {
  static uint32_t Hash(uint32_t key) { return key; }
};

// 64-bit feature keys of dynamic vector graphics: djb2 over the eight bytes,
// lowest byte first, in 32-bit arithmetic, kept positive.
struct HashProcDjb2 {
  static uint32_t Hash(int64_t key) {
    uint32_t h = 5381;
    uint64_t bits = static_cast<uint64_t>(key);
    for (int i = 0; i < 8; ++i) {
      h = h * 33 + static_cast<uint32_t>((bits >> (8 * i)) & 0xFF);
    }
    return h & 0x7FFFFFFF;
  }
};

template <class K, class V, class HashProc>
class Hash {
 public:
  struct Node {
    K key;
    V value;
    Node* next;
    uint32_t hash;
  };

  explicit Hash(uint32_t bucketCount) : bucketCount_(bucketCount ? bucketCount : 1) {
    buckets_ = new Node*[bucketCount_]();
  }

  ~Hash() {
    RemoveAll();
    delete[] buckets_;
  }

  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // 1 when the key existed and its value was replaced, 0 when a node was added.
  int SetAt(const K& key, const V& value) {
    uint32_t h = HashProc::Hash(key);
    Node** link = &buckets_[h % bucketCount_];
    while (*link && (*link)->hash < h) link = &(*link)->next;
    for (Node* node = *link; node && node->hash == h; node = node->next) {
      if (node->key == key) {
        node->value = value;
        return 1;
      }
    }
    // New keys go before the nodes of equal hash: the chain stays ordered.
    *link = new Node{key, value, *link, h};
    ++count_;
    return 0;
  }

  V* Lookup(const K& key) const {
    uint32_t h = HashProc::Hash(key);
    for (Node* node = buckets_[h % bucketCount_]; node && node->hash <= h; node = node->next) {
      if (node->hash == h && node->key == key) return &node->value;
    }
    return nullptr;
  }

  // true when the key was there.
  bool RemoveKey(const K& key) {
    uint32_t h = HashProc::Hash(key);
    for (Node** link = &buckets_[h % bucketCount_]; *link && (*link)->hash <= h; link = &(*link)->next) {
      Node* node = *link;
      if (node->hash == h && node->key == key) {
        *link = node->next;
        delete node;
        --count_;
        return true;
      }
    }
    return false;
  }

  void RemoveAll() {
    for (uint32_t i = 0; i < bucketCount_; ++i) {
      for (Node* node = buckets_[i]; node;) {
        Node* next = node->next;
        delete node;
        node = next;
      }
      buckets_[i] = nullptr;
    }
    count_ = 0;
  }

  // Visits every (key, value) in bucket order, then chain order.
  template <class F>
  void ForEach(F&& visit) const {
    for (uint32_t i = 0; i < bucketCount_; ++i) {
      for (Node* node = buckets_[i]; node; node = node->next) visit(node->key, node->value);
    }
  }

  uint32_t GetCount() const { return count_; }
  uint32_t GetBucketCount() const { return bucketCount_; }
  const Node* GetBucket(uint32_t index) const { return index < bucketCount_ ? buckets_[index] : nullptr; }

 private:
  uint32_t bucketCount_;
  uint32_t count_ = 0;
  Node** buckets_ = nullptr;
};

}  // namespace velmar
