/*
 * Runs child processes and anonymous pipes on POSIX calls behind Windows-style handles. CreatePipe
 * and CreateProcessW register PipeEnd and ChildProcess objects, and the other functions look these
 * up again by handle. A child's exit is learned through ChildProcess::Reap, which the wait and
 * exit code functions call before they answer; its mutex guards the state they share. Errors from
 * errno are translated and left in SetLastError.
 */
#include "platform/windows/Processes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/Files.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Threads.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"

extern char** environ;

namespace nimbrel::win {
namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

class PipeEnd : public IoObject {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  PipeEnd(int fd, bool reads) : fd_(fd), reads_(reads) {}
  ~PipeEnd() override { ::close(fd_); }
  int fd() const { return fd_; }
  bool reads() const { return reads_; }

  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED*) override {
    if (done) *done = 0;
    if (!reads_) return Fail(ERROR_ACCESS_DENIED);
    // Must come before the read: a read of 0 bytes returns 0, which is taken below for a closed
    // pipe.
    if (size == 0) return TRUE;
    ssize_t n;
    do {
      n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrorFromErrno(errno));
    if (n == 0) return Fail(ERROR_BROKEN_PIPE);  // every writer is gone
    if (done) *done = static_cast<DWORD>(n);
    return TRUE;
  }

  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED*) override {
    if (done) *done = 0;
    if (reads_) return Fail(ERROR_ACCESS_DENIED);
    // A reader that is gone raises SIGPIPE in the writing thread: keep it
    // blocked here and take a signal this write raised, so the write fails
    // with an error and the process's own disposition stays as it is.
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    // Asked after blocking and before writing: a SIGPIPE that was already pending is not this
    // write's and must stay pending.
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    size_t written = 0;
    int error = 0;
    // write may accept part of the data, so the loop goes on from the first byte not yet written.
    while (written < size) {
      const ssize_t n = ::write(fd_, bytes + written, size - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      written += static_cast<size_t>(n);
    }
    if (error == EPIPE && !wasPending) {
      // A zero timeout takes the signal without waiting. This has to happen before the old mask is
      // restored, or the signal would be delivered then.
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Bytes written before an error are reported even though the call fails.
    if (done) *done = static_cast<DWORD>(written);
    if (error != 0) return Fail(error == EPIPE ? ERROR_NO_DATA : ErrorFromErrno(error));
    return TRUE;
  }

 private:
  int fd_;
  bool reads_;
};

class ThreadStub : public KernelObject {};

class ChildProcess : public KernelObject {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() override { Reap(false); }

  // True once the child has exited (reaped here, only once).
  bool Reap(bool block) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After waitpid has collected the child, the system may give its pid to another process, so it
    // must not be waited for again.
    if (reaped_) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped_ = true;
    // A failed waitpid counts as an exit with code 1, so that waiters come to an end.
    if (got < 0) {
      exitCode_ = 1;
    } else if (WIFEXITED(status)) {
      exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // Death by signal 9 without Terminate gives 128 + 9 = 137; after Terminate(7) it gives 7. A
      // child that exits by itself before the kill arrives keeps its own code through the branch
      // above.
      exitCode_ = terminated_ ? terminateCode_ : 128u + static_cast<DWORD>(WTERMSIG(status));
    }
    return true;
  }

  bool Terminate(UINT code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until it is reaped, a child keeps its pid even when dead, so the signal cannot reach a
    // different process. Holding the mutex keeps Reap from running in between.
    if (reaped_) return false;
    terminated_ = true;
    terminateCode_ = code;
    return ::kill(pid_, SIGKILL) == 0;
  }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reaped_ ? exitCode_ : STILL_ACTIVE;
  }

  pid_t pid() const { return pid_; }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
  bool terminated_ = false;
  DWORD terminateCode_ = 0;
  DWORD exitCode_ = 0;
};

// Splits a command line as the C runtime of Windows does for the common
// cases: blanks separate words, double quotation marks group, \" is a mark.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from the word's text so that an empty pair of quotation marks still
  // yields an empty word. The line a "b c" gives two words, a and b c.
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A backslash is special just before a quotation mark; elsewhere, as in C:\tmp, it is kept as
    // an ordinary character.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      word.push_back('"');
      inWord = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

int DescriptorOf(HANDLE handle) {
  if (auto pipe = LookupHandleAs<PipeEnd>(handle)) return pipe->fd();
  return FileDescriptorOf(handle);
}

}  // namespace

bool IsProcessHandle(HANDLE handle) { return LookupHandleAs<ChildProcess>(handle) != nullptr; }

DWORD WaitForProcess(HANDLE process, DWORD milliseconds) {
  auto child = LookupHandleAs<ChildProcess>(process);
  if (!child) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Without a time limit the thread blocks in waitpid instead of polling.
  if (milliseconds == INFINITE) {
    child->Reap(true);
    return WAIT_OBJECT_0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    // Tested before the deadline, so a wait of 0 ms still notices a child that has exited.
    if (child->Reap(false)) return WAIT_OBJECT_0;
    if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(pause);
    // The pause doubles from 200 microseconds through 400, 800, 1600 and 3200 to 6400 and stays
    // there: short runs are noticed quickly, long ones cost few wake-ups.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
}

bool WaitForPipeInput(HANDLE readEnd, DWORD milliseconds) {
  auto pipe = LookupHandleAs<PipeEnd>(readEnd);
  if (!pipe || !pipe->reads()) return false;
  pollfd entry{pipe->fd(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // The time left is computed anew each round, so interrupted polls do not lengthen the wait. It
    // is held at 0 or above because a negative timeout makes poll wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(std::max<int64_t>(0, left.count()));
    const int n = ::poll(&entry, 1, timeout);
    // A hang-up also counts as input: once the writers are gone this returns true, and a Read of
    // the drained pipe then reports ERROR_BROKEN_PIPE.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace nimbrel::win

using namespace nimbrel::win;

BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, LPSECURITY_ATTRIBUTES, DWORD) {
  if (!readEnd || !writeEnd) return Fail(ERROR_INVALID_PARAMETER);
  int fds[2];
  // Close-on-exec keeps both ends out of child processes. An end left open in a child would hold
  // the pipe open, and its reader would see no end of data.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrorFromErrno(errno));
  *readEnd = RegisterHandle(std::make_shared<PipeEnd>(fds[0], true));
  *writeEnd = RegisterHandle(std::make_shared<PipeEnd>(fds[1], false));
  return TRUE;
}

BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION info) {
  // An own environment or working directory is refused rather than ignored; the child gets those
  // of this process.
  if (!info || (!application && !commandLine) || environment || currentDirectory)
    return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> words = SplitCommandLine(commandLine ? Utf16ToUtf8(commandLine) : std::string());
  const std::string program = application ? Utf16ToUtf8(application) : (words.empty() ? std::string() : words[0]);
  if (program.empty()) return Fail(ERROR_INVALID_PARAMETER);
  if (words.empty()) words.push_back(program);
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the spawn; the
  // fallback entry is therefore added first.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (startupInfo && (startupInfo->dwFlags & STARTF_USESTDHANDLES)) {
    const HANDLE handles[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
    for (int target = 0; target < 3; ++target) {
      const int fd = DescriptorOf(handles[target]);
      if (fd < 0) {
        posix_spawn_file_actions_destroy(&actions);
        return Fail(ERROR_INVALID_HANDLE);
      }
      // The duplicate made in the child does not carry close-on-exec, so it survives the start of
      // the program.
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  }
  // The child starts with no signal blocked and SIGPIPE at its default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the signal mask and defaults set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // A given application is used as a path as it stands; a name from the command line is searched
  // for in PATH when it has no slash.
  const int error = application ? posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                                : posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return Fail(ErrorFromErrno(error));
  info->hProcess = RegisterHandle(std::make_shared<ChildProcess>(pid));
  // The thread handle is a placeholder with no thread behind it, and the thread id below repeats
  // the pid.
  info->hThread = RegisterHandle(std::make_shared<ThreadStub>());
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

DWORD WaitForInputIdle(HANDLE, DWORD) { return 0; }

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto child = LookupHandleAs<ChildProcess>(process);
  if (!child) return Fail(ERROR_INVALID_HANDLE);
  if (!child->Terminate(exitCode)) return Fail(ERROR_ACCESS_DENIED);  // it has exited
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  auto child = LookupHandleAs<ChildProcess>(process);
  if (!child || !exitCode) return Fail(ERROR_INVALID_HANDLE);
  // ExitCode reports what has been reaped, so an exit must be collected first; a child still
  // running gives STILL_ACTIVE.
  child->Reap(false);
  *exitCode = child->ExitCode();
  return TRUE;
}
