// Commands per second through the helper link (the handshake, the smallest
// command, answered by the helper executable of the build tree) beside the
// same number of line round trips through a plain pipe to `cat`, measured in
// the same run: the protocol's own overhead.
//   bench_helper_link [round trips]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cooker/HelperProcessLink.h"
#include "platform/windows/Files.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Processes.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Round trips of "Test\n" through cat; -1 when cat cannot be started.
double CatRoundTrips(int count) {
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, nullptr, 512) || !CreatePipe(&inRead, &inWrite, nullptr, 512)) return -1;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = outWrite;
  char16_t commandLine[] = u"cat";
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  double rate = -1;
  if (started) {
    char reply[1025];
    const auto begin = std::chrono::steady_clock::now();
    int done = 0;
    for (; done < count; ++done) {
      DWORD n = 0;
      if (!WriteFile(inWrite, "Test\n", 5, &n, nullptr) || !ReadFile(outRead, reply, 1024, &n, nullptr) || n == 0) break;
    }
    rate = done / Seconds(begin);  // round trips per second
    CloseHandle(inWrite);
    inWrite = nullptr;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  if (inWrite) CloseHandle(inWrite);
  CloseHandle(outRead);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  if (!std::getenv("NIMBREL_INSTALL_DIR")) setenv("NIMBREL_INSTALL_DIR", NIMBREL_BINARY_DIR, 1);
  HelperProcessLink link{};
  if (!HelperProcessLink::Start(&link, 1)) {
    std::fprintf(stderr, "bench_helper_link: the helper does not start (build Kilnhouse)\n");
    return 1;
  }
  const auto begin = std::chrono::steady_clock::now();
  int done = 0;
  for (; done < count; ++done) {
    if (!HelperProcessLink::SendCommand(&link, u"Test")) break;
    while (HelperProcessLink::PollReply(&link, true) == 0) {
    }
  }
  const double linkRate = done / Seconds(begin);
  HelperProcessLink::Close(&link);
  const double catRate = CatRoundTrips(count);
  std::printf("helper link: %d commands, %.0f commands/s\n", done, linkRate);
  std::printf("plain pipe to cat: %d round trips, %.0f round trips/s\n", count, catRate);
  if (catRate > 0) std::printf("ratio link/pipe: %.2f\n", linkRate / catRate);
  return 0;
}
