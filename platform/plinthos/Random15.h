#pragma once
// A 15-bit random number (0 .. 32767) from a generator of the calling
// thread: what rand() gives on the platforms whose RAND_MAX is 32767,
// without sharing one generator between threads (tile workers draw too).
#include <cstdint>
#include <random>
#include <thread>

namespace nimbrel::plinthos {

inline int Random15() {
  thread_local std::minstd_rand generator(
      static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1u));
  return static_cast<int>(generator() & 0x7FFF);
}

}  // namespace nimbrel::plinthos
