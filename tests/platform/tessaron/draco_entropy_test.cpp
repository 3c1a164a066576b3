// The encoder's symbol-entropy estimate must equal libdraco's own, value
// for value and distinct count for distinct count: the encoder picks its
// symbol coding from it, so any difference changes the Draco bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/tessaron/utl_draco_entropy.h"

namespace {

using LibraryEntropy = int64_t (*)(const uint32_t*, int, int, int*);

// libdraco's own definition, looked up in the library itself (not through
// the process's lookup order, which finds ours first).
LibraryEntropy LibraryFunction() {
  void* lib = dlopen("libdraco.so.7", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<LibraryEntropy>(dlsym(lib, "_ZN5draco21ComputeShannonEntropyEPKjiiPi"));
}

struct Stream {
  std::string name;
  std::vector<uint32_t> symbols;
  int max_value;
};

uint32_t Zigzag(int64_t v) { return static_cast<uint32_t>(v < 0 ? -2 * v - 1 : 2 * v); }

std::vector<Stream> Streams() {
  std::mt19937 rng(7);
  std::vector<Stream> out;
  out.push_back({"one symbol", {5}, 5});
  out.push_back({"all the same", std::vector<uint32_t>(1000, 3), 3});
  out.push_back({"largest symbol at the top", {0, (1u << 21) - 1, 0, 17}, (1 << 21) - 1});
  out.push_back({"max above every symbol", {1, 2, 2, 3, 3, 3}, 1 << 20});
  {
    // Prediction residuals of 20-bit quantised values: mostly small, a
    // few far off, in the range of 2^21 symbols.
    Stream s{"residuals, small node", {}, (1 << 21) - 1};
    std::geometric_distribution<int> small(0.02);
    std::uniform_int_distribution<int> far(-(1 << 20) + 1, (1 << 20) - 1);
    for (int i = 0; i < 3 * 900; ++i) s.symbols.push_back(Zigzag(i % 37 == 0 ? far(rng) : small(rng) * (i % 2 ? 1 : -1)));
    out.push_back(s);
  }
  {
    Stream s{"residuals, large node", {}, (1 << 21) - 1};
    std::uniform_int_distribution<int> far(-(1 << 20) + 1, (1 << 20) - 1);
    for (int i = 0; i < 3 * 200000; ++i) s.symbols.push_back(Zigzag(far(rng)));
    out.push_back(s);
  }
  {
    // Dense over a small range: the table pass.
    Stream s{"dense small range", {}, 255};
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 50000; ++i) s.symbols.push_back(static_cast<uint32_t>(byte(rng)));
    out.push_back(s);
  }
  {
    // Beyond the table a thread keeps.
    Stream s{"very large range", {}, (1 << 23) + 5};
    std::uniform_int_distribution<uint32_t> any(0, (1u << 23) + 5);
    for (int i = 0; i < 4000; ++i) s.symbols.push_back(any(rng));
    out.push_back(s);
  }
  return out;
}

TEST(DracoEntropy, EqualsTheLibrarysOwnOnEveryStream) {
  const LibraryEntropy library = LibraryFunction();
  ASSERT_NE(library, nullptr);
  // Twice, so that the second round runs on the tables the first left.
  for (int round = 0; round < 2; ++round) {
    for (const Stream& s : Streams()) {
      int ours = -1, theirs = -2;
      const int count = static_cast<int>(s.symbols.size());
      const int64_t a = i3slib::utl::symbol_entropy_bits(s.symbols.data(), count, s.max_value, &ours);
      const int64_t b = library(s.symbols.data(), count, s.max_value, &theirs);
      EXPECT_EQ(a, b) << s.name;
      EXPECT_EQ(ours, theirs) << s.name;
    }
  }
}

TEST(DracoEntropy, NoSymbolsGiveNothing) {
  int unique = -1;
  EXPECT_EQ(i3slib::utl::symbol_entropy_bits(nullptr, 0, 100, &unique), 0);
  EXPECT_EQ(unique, 0);
  const uint32_t one = 0;
  EXPECT_EQ(i3slib::utl::symbol_entropy_bits(&one, 1, 0, nullptr), 0);
}

}  // namespace
