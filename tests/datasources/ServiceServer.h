#pragma once
// The local service server of the tests (servers/service_server.py on
// Debian's python3 with GDAL): WMS 1.3.0 and the image service protocol over
// earth.jpg, GSHHS lakes and egm96, with faults by path. Bound to 127.0.0.1
// on a port the kernel chooses; it stops by itself after a bounded time.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace serviceserver {

inline bool Available() {
  return std::filesystem::exists("/usr/share/xplanet/images/earth.jpg") &&
         std::system("/usr/bin/python3 -c 'import osgeo.gdal, numpy' >/dev/null 2>&1") == 0;
}

class ServiceServer {
 public:
  explicit ServiceServer(int seconds = 240) {
    const std::string command = "echo $$; exec /usr/bin/python3 -u '" NIMBREL_SOURCE_DIR
                                "/tests/datasources/servers/service_server.py' --seconds " +
                                std::to_string(seconds) + " 2>/dev/null";
    pipe_ = popen(command.c_str(), "r");
    if (pipe_ == nullptr) return;
    char line[64];
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return;
    pid_ = std::atoi(line);
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return;
    port_ = std::atoi(line);
  }
  ~ServiceServer() { Stop(); }
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  void Stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    pid_ = 0;
    if (pipe_ != nullptr) pclose(pipe_);
    pipe_ = nullptr;
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace serviceserver
