#pragma once
// A local tile server for the service tests: gdal2tiles.py cuts earth.jpg
// (georeferenced here) into geodetic XYZ tiles of levels 0-3, and a plain static HTTP server serves them, bound to 127.0.0.1
// on a port the kernel chooses, stopped by the test or after two minutes.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>


namespace tileserver {

// Cuts earth.jpg into tiles below folder ({z}/{x}/{y}.png); false when
// they cannot be made.
inline bool CutEarthTiles(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path image = folder / "earth.jpg";
  std::error_code ignored;
  std::filesystem::copy_file("/usr/share/xplanet/images/earth.jpg", image,
                             std::filesystem::copy_options::overwrite_existing, ignored);
  std::ofstream(folder / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
  const std::filesystem::path out = folder / "tiles";
  const std::string command = "/usr/bin/python3 /usr/bin/gdal2tiles.py --profile=geodetic --tmscompatible --xyz "
                              "-z 0-3 -s EPSG:4326 -w none -q '" +
                              image.string() + "' '" + out.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(out / "0" / "0" / "0.png");
}

class StaticServer {
 public:
  explicit StaticServer(const std::string& folder) {
    const std::string command = "echo $$; exec timeout 120 /usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 "
                                "--directory '" +
                                folder + "' 2>/dev/null";
    pipe_ = popen(command.c_str(), "r");
    if (pipe_ == nullptr) return;
    char line[256];
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return;
    pid_ = std::atoi(line);
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return;
    const std::string text(line);
    const size_t at = text.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 6);
  }
  ~StaticServer() { Stop(); }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  void Stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    pid_ = 0;
    if (pipe_ != nullptr) pclose(pipe_);
    pipe_ = nullptr;
  }
  int port() const { return port_; }
  std::string TileTemplate() const { return "http://127.0.0.1:" + std::to_string(port_) + "/{z}/{x}/{y}.png"; }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace tileserver
