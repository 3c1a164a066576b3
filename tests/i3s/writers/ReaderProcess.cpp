/*
 * Runs outside programs for the tests and collects what they print. RunCommand goes through the
 * shell, so arguments with special characters should pass through Quote first. TreeServer starts
 * python3 directly, and its constructor blocks until the script has printed its port as the first
 * line; the destructor ends the process and reaps it.
 */
#include "ReaderProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace writertest {

std::string ReaderFolder() { return std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/reader"; }

std::string Quote(const std::string& s) {
  std::string out = "'";
  // A single quote closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool HaveNode() {
  int status = 0;
  RunCommand("command -v node >/dev/null 2>&1", &status);
  return status == 0;
}

bool HaveReaderModules() {
  return std::filesystem::exists(ReaderFolder() + "/node_modules/@loaders.gl/i3s/package.json") &&
         std::filesystem::exists(ReaderFolder() + "/node_modules/@loaders.gl/core/package.json");
}

TreeServer::TreeServer(const std::string& folder) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string script = ReaderFolder() + "/serve_tree.py";
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), const_cast<char*>(folder.c_str()),
                  nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read below would not see end of file when the child
  // fails to start. In that case the line stays empty and port_ becomes 0.
  close(fds[1]);
  char line[32] = {};
  size_t got = 0;
  while (got + 1 < sizeof line) {
    const ssize_t n = read(fds[0], line + got, 1);
    if (n <= 0 || line[got] == '\n') break;
    ++got;
  }
  close(fds[0]);
  port_ = std::atoi(line);
}

TreeServer::~TreeServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace writertest
