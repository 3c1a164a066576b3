/*
 * Holds two independent process-wide busy flags, both false at first use.
 */
#include "tilecache/TextureThreads.h"

std::atomic<bool>& TextureDefinerBusy() {
  static std::atomic<bool> busy{false};
  return busy;
}

std::atomic<bool>& TextureLoaderBusy() {
  static std::atomic<bool> busy{false};
  return busy;
}
