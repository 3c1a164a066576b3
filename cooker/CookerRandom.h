#pragma once
// The cooker's random numbers: a per-thread linear congruential generator
// with values 0 to 32767 on every platform (the C run time's rand gives up
// to 2147483647 here, which the callers' index arithmetic does not allow).
#include <cstdint>

namespace cooker {

class Random15 {
 public:
  static void Seed(uint32_t seed) { State() = seed; }
  static int Next() {
    uint32_t& s = State();
    s = s * 214013u + 2531011u;
    return static_cast<int>((s >> 16) & 0x7FFF);
  }

 private:
  static uint32_t& State() {
    thread_local uint32_t state = 1;
    return state;
  }
};

}  // namespace cooker
