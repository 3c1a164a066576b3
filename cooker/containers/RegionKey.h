#pragma once
// Region keys of node meshes and the small helpers of the node builds.
//
// A region key record is 112 bytes: five 19-byte keys at offsets 0, 19, 38,
// 57 and 76, and presence bytes at 106 to 109 for the second to fifth key.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plinthos/Geometry.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Sync.h"

struct RegionMaterialKey {
  uint8_t bytes[112] = {};
  static void Clear(RegionMaterialKey* key) { std::memset(key->bytes, 0, 110); }
};

inline bool Key19Equal(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 19) == 0; }
inline bool Key19IsEmpty(const uint8_t* key) {
  for (int i = 0; i < 19; ++i) {
    if (key[i] != 0) return false;
  }
  return true;
}
// The 19 bytes one after the other as lower-case hexadecimal numbers without
// leading zeros (0 is "0").
inline void Key19ToHex(const uint8_t* key, std::string* out) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 19; ++i) {
    const uint8_t b = key[i];
    if (b >= 16) out->push_back(digits[b >> 4]);
    out->push_back(digits[b & 15]);
  }
}
inline String FormatToString(const RegionMaterialKey& key) {
  std::string text;
  Key19ToHex(key.bytes, &text);
  for (int k = 1; k < 5; ++k) {
    if (key.bytes[105 + k] != 0) Key19ToHex(key.bytes + 19 * k, &text);
  }
  return String::FromLatin1(text);
}

inline int64_t AbsInt64(int64_t n) { return n < 0 ? -n : n; }
inline float AbsPackedFloats(float x) { return std::fabs(x); }
inline WKSPointZ MidPoint(const WKSPointZ& a, const WKSPointZ& b) {
  return WKSPointZ{(a.X + b.X) * 0.5, (a.Y + b.Y) * 0.5, (a.Z + b.Z) * 0.5};
}

// An incidence item: an id and a flag, set together.
struct IdFlag {
  int32_t id = 0;
  uint8_t flag = 0;
  static void Set(IdFlag* item, uint8_t flag, int32_t id) {
    item->flag = flag;
    item->id = id;
  }
};

// A block a build may hold when it unwinds.
struct ScratchBuffer {
  void* block = nullptr;
  static void Release(ScratchBuffer* holder) {
    std::free(holder->block);
    holder->block = nullptr;
  }
};

// The shared stack of node ids of one level of the interior-node step.
struct NodeWorkStack {
  CRITICAL_SECTION* lock = nullptr;  // the work block's lock
  std::vector<int32_t>* shared = nullptr;
  std::vector<int32_t> own;
  static void Reset(NodeWorkStack* stack) {
    if (stack->lock != nullptr) EnterCriticalSection(stack->lock);
    if (stack->shared != nullptr) stack->shared->clear();
    if (stack->lock != nullptr) LeaveCriticalSection(stack->lock);
    std::vector<int32_t>().swap(stack->own);
  }
};

// The nearest power of two; halfway (1.5 x the lower) goes down. Below 3
// unchanged, 16384 at most.
inline int RoundToPowerOfTwo(int n) {
  if (n < 3) return n;
  if (n >= 16384) return 16384;
  int lower = 2;
  while (lower * 2 <= n) lower *= 2;
  return n - lower <= lower / 2 ? lower : lower * 2;
}
// The smallest power of two not below n; below 3 unchanged, 32768 above 16384.
inline int CeilToPowerOfTwo(int n) {
  if (n < 3) return n;
  if (n > 16384) return 32768;
  int p = 16384;
  while (p / 2 >= n) p /= 2;
  return p;
}
