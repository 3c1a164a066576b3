/*
 * Backs COM task memory with the C heap and reduces initialisation to a per-thread counter, with
 * one process-wide forced result that CoInitializeEx consults before it touches the count.
 */
#include "platform/com/ComRuntime.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<HRESULT> g_initializeResult{S_OK};
thread_local int t_initializeCount = 0;

}  // namespace

// A zero-byte request asks for one byte, so null means that memory ran out.
void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }

void* CoTaskMemRealloc(void* block, SIZE_T size) {
  if (!block) return CoTaskMemAlloc(size);
  // Handled here because what realloc does with size zero varies between C libraries.
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, size);
}

void CoTaskMemFree(void* block) { std::free(block); }

HRESULT CoInitializeEx(LPVOID, DWORD) {
  HRESULT forced = g_initializeResult.load();
  if (FAILED(forced)) return forced;
  return t_initializeCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  // An unmatched call leaves the count at zero, so the next initialisation still answers S_OK.
  if (t_initializeCount > 0) --t_initializeCount;
}

HRESULT OleInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
void OleUninitialize() { CoUninitialize(); }
void CoFreeUnusedLibraries() {}

namespace nimbrel::com {

void SetCoInitializeResultForTests(HRESULT hr) { g_initializeResult.store(FAILED(hr) ? hr : S_OK); }

}  // namespace nimbrel::com
