#include "platform/windows/Threads.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/windows/MessageQueue.h"
#include "platform/windows/WinError.h"
#include "platform/windows/Waitable.h"

namespace nimbrel::win {
namespace {

#define NIMBREL_CURRENT_THREAD_PSEUDO (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))
#define NIMBREL_CURRENT_PROCESS_PSEUDO (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

class ThreadObject final : public Waitable {
 public:
  ThreadObject(DWORD threadId, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD suspendCount)
      : id(threadId), start(routine), param(parameter), suspend(suspendCount) {}
  bool IsSignalledLocked(DWORD) const override { return finished; }

  const DWORD id;
  const LPTHREAD_START_ROUTINE start;
  LPVOID const param;
  // Under KernelLock:
  DWORD suspend;
  bool started = false;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
  // Only informational; read and written with relaxed atomics by any thread.
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  // Set with `finished`; read without the kernel lock by the thread reaper.
  std::atomic<bool> returned{false};
};

// Thrown by ExitThread to unwind the thread's stack up to its start routine.
struct ThreadExit {
  DWORD code;
};

// The calling thread's identity: assigned on first use, queue released when the thread ends.
struct CurrentThreadState {
  DWORD id = 0;
  std::shared_ptr<ThreadObject> object;  // null for threads not started by CreateThread
  int priority = THREAD_PRIORITY_NORMAL;  // for threads without an object
  ~CurrentThreadState() {
    if (id != 0 && !object) RetireQueue(id);
  }
};
thread_local CurrentThreadState t_current;

std::atomic<DWORD> g_nextThreadId{0x1004};
std::atomic<DWORD> g_priorityClass{NORMAL_PRIORITY_CLASS};

DWORD NewThreadId() {
  // Windows' ids are multiples of 4; never 0, and 32-bit wrap is far beyond any run.
  DWORD id = g_nextThreadId.fetch_add(4);
  if (id == 0) id = g_nextThreadId.fetch_add(4);
  return id;
}

void RunThread(const std::shared_ptr<ThreadObject>& thread) {
  t_current.id = thread->id;
  t_current.object = thread;
  DWORD code = 0;
  try {
    code = thread->start(thread->param);
  } catch (const ThreadExit& exit) {
    code = exit.code;
  }
  // The queue goes first, so that once the handle is signalled the id no longer takes messages.
  RetireQueue(thread->id);
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    thread->exitCode = code;
    thread->finished = true;
    thread->returned.store(true, std::memory_order_release);
    thread->WakeWaitersLocked();
  }
  t_current.object.reset();
}

// The system threads behind thread objects. A thread's handle is signalled
// when its routine returns, but the system thread still tears down its
// thread-local state after that; a process that exited meanwhile would run
// its static destructors under a thread still freeing its own. So every
// system thread is kept here and joined once its routine has returned: the
// finished ones whenever a new thread is started, and all finished ones at
// exit (a thread whose handle is signalled has only its teardown left). Threads still running at exit are left to the system, as before.
class ThreadReaper {
 public:
  void Add(std::thread thread, std::shared_ptr<ThreadObject> object) {
    std::lock_guard<std::mutex> guard(mutex_);
    threads_.push_back(Entry{std::move(thread), std::move(object)});
  }
  // Joins the threads whose routine has returned. Never called with the
  // kernel lock held: a thread's teardown may take it.
  void JoinFinished() {
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->object->returned.load(std::memory_order_acquire)) {
          finished.push_back(std::move(it->thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (std::thread& t : finished) t.join();
  }
  ~ThreadReaper() {
    JoinFinished();
    std::lock_guard<std::mutex> guard(mutex_);
    for (Entry& e : threads_) e.thread.detach();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<ThreadObject> object;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;
};

// Made after the kernel lock (every launch holds it), so destroyed before it.
ThreadReaper& Reaper() {
  static ThreadReaper reaper;
  return reaper;
}

// Starts the system thread; false when the system refuses one.
bool LaunchLocked(const std::shared_ptr<ThreadObject>& thread) {
  ThreadReaper& reaper = Reaper();
  try {
    std::thread system([thread] { RunThread(thread); });
    reaper.Add(std::move(system), thread);
  } catch (const std::system_error&) {
    return false;
  }
  thread->started = true;
  return true;
}

std::shared_ptr<ThreadObject> ThreadOf(HANDLE handle) {
  auto object = LookupHandleAs<ThreadObject>(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace
}  // namespace nimbrel::win

using namespace nimbrel::win;

DWORD GetCurrentThreadId() {
  if (t_current.id == 0) {
    DWORD id = NewThreadId();
    {
      std::lock_guard<std::mutex> guard(KernelLock());
      CreateQueueLocked(id);
    }
    t_current.id = id;
  }
  return t_current.id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentThread() { return NIMBREL_CURRENT_THREAD_PSEUDO; }
HANDLE GetCurrentProcess() { return NIMBREL_CURRENT_PROCESS_PSEUDO; }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD id = NewThreadId();
  auto thread = std::make_shared<ThreadObject>(id, start, parameter, (creationFlags & CREATE_SUSPENDED) ? 1 : 0);
  bool launched = true;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    // The queue exists from the start, so the creator may post to the new id at once.
    CreateQueueLocked(id);
    if (thread->suspend == 0) launched = LaunchLocked(thread);
  }
  if (!launched) {
    RetireQueue(id);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Reaper().JoinFinished();
  if (threadId) *threadId = id;
  return RegisterHandle(thread);
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*), void* arglist,
                         unsigned initFlag, unsigned* threadId) {
  DWORD id = 0;
  HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, start, arglist, initFlag, &id);
  if (handle && threadId) *threadId = id;
  return reinterpret_cast<uintptr_t>(handle);
}

void ExitThread(DWORD exitCode) {
  if (t_current.object) throw ThreadExit{exitCode};
  // A thread this stand-in did not start has no start routine to unwind to.
  pthread_exit(nullptr);
}

void _endthreadex(unsigned exitCode) { ExitThread(exitCode); }

DWORD ResumeThread(HANDLE handle) {
  auto thread = ThreadOf(handle);
  if (!thread) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> guard(KernelLock());
  DWORD previous = thread->suspend;
  if (previous > 0 && --thread->suspend == 0 && !thread->started && !LaunchLocked(thread)) {
    thread->suspend = previous;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<DWORD>(-1);
  }
  return previous;
}

DWORD SuspendThread(HANDLE handle) {
  auto thread = ThreadOf(handle);
  if (!thread) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> guard(KernelLock());
  if (thread->started) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return static_cast<DWORD>(-1);
  }
  return thread->suspend++;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (handle == NIMBREL_CURRENT_THREAD_PSEUDO) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto thread = ThreadOf(handle);
  if (!thread) return FALSE;
  std::lock_guard<std::mutex> guard(KernelLock());
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD GetThreadId(HANDLE handle) {
  if (handle == NIMBREL_CURRENT_THREAD_PSEUDO) return GetCurrentThreadId();
  auto thread = ThreadOf(handle);
  return thread ? thread->id : 0;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
  if (handle == NIMBREL_CURRENT_THREAD_PSEUDO) {
    if (t_current.object) {
      t_current.object->priority.store(priority, std::memory_order_relaxed);
    } else {
      t_current.priority = priority;
    }
    return TRUE;
  }
  auto thread = ThreadOf(handle);
  if (!thread) return FALSE;
  thread->priority.store(priority, std::memory_order_relaxed);
  return TRUE;
}

int GetThreadPriority(HANDLE handle) {
  if (handle == NIMBREL_CURRENT_THREAD_PSEUDO) {
    return t_current.object ? t_current.object->priority.load(std::memory_order_relaxed) : t_current.priority;
  }
  auto thread = ThreadOf(handle);
  return thread ? thread->priority.load(std::memory_order_relaxed) : THREAD_PRIORITY_ERROR_RETURN;
}

BOOL SetThreadPriorityBoost(HANDLE handle, BOOL) {
  if (handle == NIMBREL_CURRENT_THREAD_PSEUDO) return TRUE;
  return ThreadOf(handle) ? TRUE : FALSE;
}

BOOL SetPriorityClass(HANDLE, DWORD priorityClass) {
  g_priorityClass.store(priorityClass, std::memory_order_relaxed);
  return TRUE;
}

DWORD GetPriorityClass(HANDLE) { return g_priorityClass.load(std::memory_order_relaxed); }

// ---- Thread-local storage -----------------------------------------------------

namespace {

constexpr DWORD kTlsSlots = 1088;  // as many as Windows offers

// A slot's generation changes when it is freed, so that a new owner of the
// index starts from null in every thread, as TlsAlloc promises.
struct TlsTable {
  std::mutex lock;
  bool used[kTlsSlots] = {};
  std::atomic<ULONGLONG> generation[kTlsSlots] = {};
};
TlsTable& Tls() {
  static TlsTable* table = new TlsTable;
  return *table;
}

struct TlsEntry {
  ULONGLONG generation = 0;
  LPVOID value = nullptr;
};
// Grown on first use of an index, so threads that never use storage pay nothing.
thread_local std::vector<TlsEntry> t_tls;

}  // namespace

DWORD TlsAlloc() {
  TlsTable& t = Tls();
  std::lock_guard<std::mutex> guard(t.lock);
  for (DWORD i = 0; i < kTlsSlots; ++i) {
    if (!t.used[i]) {
      t.used[i] = true;
      t.generation[i].fetch_add(1);
      return i;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  TlsTable& t = Tls();
  std::lock_guard<std::mutex> guard(t.lock);
  if (index >= kTlsSlots || !t.used[index]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t.used[index] = false;
  t.generation[index].fetch_add(1);
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);  // lets a caller tell a stored null from a failure
  if (index >= t_tls.size()) return nullptr;
  const TlsEntry& entry = t_tls[index];
  return entry.generation == Tls().generation[index].load() ? entry.value : nullptr;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= t_tls.size()) t_tls.resize(index + 1);
  t_tls[index] = TlsEntry{Tls().generation[index].load(), value};
  return TRUE;
}
