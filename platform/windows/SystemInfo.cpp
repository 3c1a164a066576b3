/*
 * Answers Windows' memory and processor queries from sysconf and maps the process heap calls onto
 * the C allocator. A query reads the system afresh, so nothing is cached; two process-wide
 * atomics, where 0 means unset, can replace the physical total and the processor count. Both
 * system-info calls share one fill routine. The heap functions keep no state of their own and
 * ignore the heap handle.
 */
#include "platform/windows/SystemInfo.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/windows/Handles.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

std::atomic<uint64_t> g_totalPhysOverride{0};
std::atomic<DWORD> g_processorOverride{0};

uint64_t Pages(int name) {
  // sysconf gives -1 for a value it cannot supply; such a result becomes 0 bytes rather than a
  // huge unsigned number.
  const long pages = sysconf(name);
  const long size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

void FillSystemInfo(SYSTEM_INFO* info) {
  // Fields not assigned below, such as wProcessorRevision, read as 0.
  std::memset(info, 0, sizeof(*info));
#if defined(__aarch64__)
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->u.s.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#endif
  const long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x10000));
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(0x7FFFFFFEFFFFULL));
  DWORD count = g_processorOverride.load();
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<DWORD>(online) : 1;
  }
  info->dwNumberOfProcessors = count;
  // One bit per processor: 4 processors give 0xF. Shifting a 64-bit value by 64 is undefined, so
  // 64 or more take the full mask.
  info->dwActiveProcessorMask = count >= 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << count) - 1);
  info->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

}  // namespace

void SetTotalPhysicalMemoryForTests(uint64_t bytes) { g_totalPhysOverride.store(bytes); }
void SetProcessorCountForTests(DWORD count) { g_processorOverride.store(count); }

}  // namespace nimbrel::win

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t total = nimbrel::win::Pages(_SC_PHYS_PAGES);
  uint64_t avail = nimbrel::win::Pages(_SC_AVPHYS_PAGES);
  if (const uint64_t forced = nimbrel::win::g_totalPhysOverride.load()) total = forced;
  // A forced total may be smaller than the real free memory; without the clip, total - avail below
  // would wrap around.
  if (avail > total) avail = total;
  status->ullTotalPhys = total;
  status->ullAvailPhys = avail;
  // With 16 GiB in total and 4 GiB available this gives 75. A total of 0 skips the division.
  status->dwMemoryLoad = total ? static_cast<DWORD>((total - avail) * 100 / total) : 0;
  // No page file here: the commit limit is the physical memory.
  status->ullTotalPageFile = total;
  status->ullAvailPageFile = avail;
  status->ullTotalVirtual = 0x7FFFFFFE0000ULL;  // user address space of a 64-bit process
  status->ullAvailVirtual = status->ullTotalVirtual;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info) nimbrel::win::FillSystemInfo(info);
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (info) nimbrel::win::FillSystemInfo(info);
}

HANDLE GetProcessHeap() {
  // A fixed pseudo handle: the heap is not a kernel object of the table.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x48454150));
}

LPVOID HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) {
  if (bytes == 0) bytes = 1;  // Windows returns a valid block for 0 bytes
  return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes) : std::malloc(bytes);
}

// Asking for 0 bytes still keeps a one-byte block, since realloc with size 0 may free it. When the
// result is null, the old block is still valid and still owned by the caller.
LPVOID HeapReAlloc(HANDLE, DWORD, LPVOID memory, SIZE_T bytes) {
  // HEAP_ZERO_MEMORY on growth is not honoured: no caller grows zeroed blocks.
  return std::realloc(memory, bytes ? bytes : 1);
}

BOOL HeapFree(HANDLE, DWORD, LPVOID memory) {
  std::free(memory);
  return TRUE;
}
