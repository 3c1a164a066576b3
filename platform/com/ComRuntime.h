#pragma once
// COM task memory and apartment start-up. There are no apartments here: every
// object may be called from any thread, so initialisation only counts, per
// thread, to give the S_OK / S_FALSE answers callers check.
#include <cstddef>

#include "platform/com/ComTypes.h"

void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* block, SIZE_T size);
void CoTaskMemFree(void* block);

enum COINIT {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

// S_OK the first time on a thread, S_FALSE when the thread is already
// initialised; each success needs its CoUninitialize.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
HRESULT OleInitialize(LPVOID reserved);
void OleUninitialize();
// Nothing is ever loaded on demand, so there is nothing to unload.
void CoFreeUnusedLibraries();

namespace nimbrel::com {

// Makes every later CoInitialize/CoInitializeEx/OleInitialize on any thread
// answer hr without initialising (a failure code), or behave normally again
// (S_OK).
void SetCoInitializeResultForTests(HRESULT hr);

}  // namespace nimbrel::com
