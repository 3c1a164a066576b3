#pragma once
// The background GL thread: one per process. It drives the engines' tile
// fetching for every registered display and runs, one at a time, the jobs
// that must execute on a thread whose OpenGL context shares lists with the
// viewers (cleaning up and deleting tile data sources, re-applying a
// selection to a source).
//
// Callers hand a job over with RunOnGLThread and wait, pumping their own
// message queue, until it is done. Jobs are queued: two callers (two
// threads, or a call nested inside another's pumped wait) each get their
// job run once, in the order posted; nothing overwrites a job in flight.
//
// While any job is posted, and while a display is registered or removed,
// the process-wide tile loader is paused and no fetching pass runs. An
// explicit suspension (SuspendTileLoadingAndPasses) stays in force across
// jobs until it is resumed.
//
// The thread knows the displays only as opaque pointers; what a fetching
// pass asks of a display goes through GLThreadClientOps, which the display
// installs (and tests replace).
#include <atomic>
#include <cstdint>

#include "framework/BaseArray.h"
#include "platform/opengl/Wgl.h"
#include "platform/plinthos/Geometry.h"
#include "platform/windows/WinTypes.h"

class vozManager;
class vozDataSource;

// What a fetching pass and the heartbeat ask of a client display.
struct GLThreadClientOps {
  // The display's engine manager (null before its engine starts).
  vozManager* (*GetEngineManager)(void* display) = nullptr;
  // False once the display's destruction has begun.
  bool (*IsAlive)(void* display) = nullptr;
  // The display's own fetch pause (navigation).
  bool (*IsFetchPaused)(void* display) = nullptr;
  // Raised around LoadNextTile.
  void (*SetTileLoading)(void* display, bool on) = nullptr;
  // The current observer position handed to LoadNextTile.
  WKSPointZ (*GetObserver)(void* display) = nullptr;
  // All queued tiles of data type 1 arrived: re-place the features of the
  // vector layers, tell the view-event object (slot 16, -1) and refresh the
  // display's layers.
  void (*OnElevationComplete)(void* display) = nullptr;
  // Ask every viewer of the display to redraw.
  void (*RequestRefreshAllViewers)(void* display) = nullptr;
  // The count of tiles the display's engine last reported as remaining.
  LONG (*GetRemainingCount)(void* display) = nullptr;
};

// Installs the accessors of the client displays (copied). Null restores
// accessors that do nothing (every display then counts as without engine).
void SetGLThreadClientOps(const GLThreadClientOps* ops);

// Job kind 3's handler: re-applies a selection {u32 count, pointer to the
// ids} to a source. Tile sources install it; without one the job is
// acknowledged without effect.
using GLThreadReselectFn = void (*)(vozDataSource* source, void* argument);
void SetGLThreadReselectHandler(GLThreadReselectFn handler);

// The process-wide state (one instance; zero at load).
struct GLThreadState {
  HANDLE thread = nullptr;
  HANDLE wakeEvent = nullptr;        // auto-reset: tiles remain to be fetched
  HANDLE passEndedEvent = nullptr;   // manual-reset: reset when a pass starts, set when it ends
  HANDLE jobPostedEvent = nullptr;   // manual-reset
  HANDLE jobDoneEvent = nullptr;     // manual-reset, set while no job is in flight
  HANDLE stopEvent = nullptr;        // manual-reset
  HANDLE stopAckEvent = nullptr;     // manual-reset
  HANDLE waitHandles[3] = {};        // wake, job posted, stop: the order of the wait results
  std::atomic<uint8_t> running{0};   // 1 while the thread may run
  vozDataSource* jobSource = nullptr;  // the job being run (null: none)
  void* jobArgument = nullptr;
  uint32_t jobKind = 0;
  HGLRC glContext = nullptr;
  HDC glDC = nullptr;
  velmar::BaseArray<void*> clients;          // displays served, in registration order
  // Read by other threads without the state's lock.
  std::atomic<uint8_t> passBusy{0};
  std::atomic<uint8_t> fetchEnabled{1};
  std::atomic<LONG> remainingTiles{0};
  uint32_t threadId = 0;
};

GLThreadState& GetGLThreadState();

// Job kinds.
enum : uint32_t { kGLJobCleanUp = 1, kGLJobDestroy = 2, kGLJobReselect = 3 };

// Runs the job on the GL thread and returns once it ran. A null source posts
// nothing. Without a running thread the job runs on the calling thread (so
// that no caller waits for a job no thread will take). True when the job
// ran; false for a null source.
bool RunOnGLThread(vozDataSource* source, uint32_t kind, void* argument);

// False for a null display or one already registered; else adds it (with
// the loader paused and no pass running) and returns true.
bool RegisterGLThreadClient(void* display);
// Removes a registered display the same way; false when it was not one.
bool UnregisterGLThreadClient(void* display);
bool IsGLThreadClient(void* display);
// The registered displays, in order (a snapshot).
int GetGLThreadClientCount();
void* GetGLThreadClient(int index);
// A client's count of remaining tiles (through the client accessors).
LONG GetGLThreadClientRemainingCount(void* display);

// How a pumped wait ended.
enum class PumpedWait {
  kSignalled,  // the handle was signalled (also for a null handle)
  kQuit,       // a WM_QUIT came; it was posted again for the thread's own loop
  kFailed,     // the wait failed (a bad handle)
  kTimeout,
};
// Waits for one handle; whenever messages arrive, removes, translates and
// dispatches all queued messages and waits again. A WM_QUIT ends the wait:
// it is not dispatched, it is posted again (PostQuitMessage with its exit
// code) so that the thread's own loop still sees it.
PumpedWait WaitPumpingMessages(HANDLE handle, DWORD milliseconds = INFINITE);

// Starts the thread with a context (made current on dc in the thread) if
// none runs: creates the six events, the thread suspended, sets the
// priorities and resumes it. False when a thread already exists or
// creation failed (nothing kept then).
bool StartGLThread(HDC dc, HGLRC context);
bool GLThreadExists();
// Stops a running thread (running = 0, stopEvent, pumped wait for its end),
// closes the handles and resets the globals. The thread's context is
// handed back through *context (it belongs to the caller after this).
void StopGLThread(HGLRC* context = nullptr);

// Clears the thread, the events, the job, the flags and the client list.
void ResetGLThreadGlobals();

// The pause protocol shared with the displays' explicit suspension.
// An explicit suspension lasts until its resume; job pauses nest.
void SuspendTileLoadingAndPasses();
void ResumeTileLoadingAndPasses();
bool IsTileLoadingSuspended();
// Sets the wake event (tiles remain) when fetching is enabled.
void WakeGLThread();

// The thread procedure (the parameter is the state).
DWORD WINAPI GLThreadProc(LPVOID state);
