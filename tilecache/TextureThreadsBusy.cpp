#include "tilecache/TextureThreads.h"

std::atomic<bool>& TextureDefinerBusy() { return TextureDefiner().busy; }

std::atomic<bool>& TextureLoaderBusy() {
  // No texture loader thread exists yet; it raises this while it works.
  static std::atomic<bool> busy{false};
  return busy;
}
