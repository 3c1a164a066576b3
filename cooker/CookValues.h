#pragma once
// Process-wide values of a multi-LOD tree cook (one cook runs at a time per
// process): the unit factors the cook entry sets for the feature scan, and
// the abort flag the node builds stop on.
#include <atomic>
#include <cstdint>

namespace cooker {

struct CookValues {
  static inline double zUnitRatioA = 1.0;          // layer vertical factor / output vertical factor
  static inline double linearUnitDivisorC = 1.0;   // output linear factor
  static inline double ratioD = 1.0;               // projected height of 100 units / 100
  static inline double outputVerticalFactorE = 1.0;
};

inline std::atomic<uint8_t>& CookAbortFlag() {
  static std::atomic<uint8_t> flag{0};
  return flag;
}

}  // namespace cooker
