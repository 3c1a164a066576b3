#pragma once
// Runs a shell command as a user would and gives its output (standard error
// with it) and its exit status (-1 when it did not exit).
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

inline std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int s = pclose(pipe);
  if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}
