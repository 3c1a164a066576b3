// nimbrel cache: a globe tile cache of a raster, made ahead of time in
// resumable slices, with a progress bar on a terminal.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/InstallDir.h"
#include "jobs/GlobeTileGenerator.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/Registration.h"

namespace nimbrel::host {

namespace {

constexpr CLSID kCacheGeneratorClass = MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410");
// The state file in DIR: the arguments a run was started with and the
// generator's position after its last call.
constexpr const char* kStateFile = ".nimbrel-cache-state";

int CacheUsage() {
  std::fprintf(stderr,
               "usage: nimbrel cache --out DIR [--levels FROM-TO] [--elevation]\n"
               "                     [--area WEST,SOUTH,EAST,NORTH] [--jobs N] [--tiles-per-call N]\n"
               "                     [--lossy QUALITY] [--replace] [--restart] RASTER\n"
               "  make the globe tile cache of RASTER in DIR (levels are tile levels;\n"
               "  --area is a box in degrees; a rerun with the same arguments resumes)\n");
  return 2;
}

struct CacheArgs {
  std::string out, raster;
  int fromLevel = -1, toLevel = -1;
  bool elevation = false, replace = false, restart = false, hasArea = false;
  double west = 0, south = 0, east = 0, north = 0;
  int jobs = 1, tilesPerCall = 64, lossy = -1;

  // The arguments that decide what is made, as one line of the state file.
  std::string Key() const {
    std::ostringstream s;
    s.precision(17);
    s << "raster=" << std::filesystem::absolute(raster).lexically_normal().string() << " levels=" << fromLevel << "-"
      << toLevel << " elevation=" << elevation << " lossy=" << lossy;
    if (hasArea) s << " area=" << west << "," << south << "," << east << "," << north;
    return s.str();
  }
};

bool ParseInt(const char* text, int lowest, int highest, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lowest || v > highest) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseDoubles(const char* text, double* values, int count) {
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    values[i] = std::strtod(p, &end);
    if (end == p || !std::isfinite(values[i])) return false;
    p = end;
    if (i + 1 < count) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return *p == '\0';
}

bool ParseArgs(int argc, char** argv, CacheArgs* a) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--out" && hasValue) {
      a->out = argv[++i];
    } else if (arg == "--levels" && hasValue) {
      const std::string v = argv[++i];
      const size_t dash = v.find('-');
      if (dash == std::string::npos || !ParseInt(v.substr(0, dash).c_str(), 0, 31, &a->fromLevel) ||
          !ParseInt(v.substr(dash + 1).c_str(), 0, 31, &a->toLevel) || a->fromLevel > a->toLevel)
        return false;
    } else if (arg == "--area" && hasValue) {
      double v[4];
      if (!ParseDoubles(argv[++i], v, 4)) return false;
      a->west = v[0];
      a->south = v[1];
      a->east = v[2];
      a->north = v[3];
      if (a->west >= a->east || a->south >= a->north || a->south < -90 || a->north > 90 || a->west < -540 ||
          a->east > 540)
        return false;
      a->hasArea = true;
    } else if (arg == "--jobs" && hasValue) {
      if (!ParseInt(argv[++i], 1, 64, &a->jobs)) return false;
    } else if (arg == "--tiles-per-call" && hasValue) {
      if (!ParseInt(argv[++i], 1, 1 << 30, &a->tilesPerCall)) return false;
    } else if (arg == "--lossy" && hasValue) {
      if (!ParseInt(argv[++i], 1, 100, &a->lossy)) return false;
    } else if (arg == "--elevation") {
      a->elevation = true;
    } else if (arg == "--replace") {
      a->replace = true;
    } else if (arg == "--restart") {
      a->restart = true;
    } else if (!arg.empty() && arg[0] != '-' && a->raster.empty()) {
      a->raster = arg;
    } else {
      return false;
    }
  }
  return !a->out.empty() && !a->raster.empty();
}

// The state file: "nimbrel-cache 1", the arguments' key, the position.
struct CacheState {
  std::string key;
  long face = 0, level = 32, row = 0, column = 0;
};

enum class StateRead { Missing, Damaged, Read };

StateRead ReadState(const std::string& dir, CacheState* state) {
  std::ifstream in(std::filesystem::path(dir) / kStateFile);
  if (!in) return StateRead::Missing;
  std::string magic, key, position;
  if (!std::getline(in, magic) || magic != "nimbrel-cache 1" || !std::getline(in, key) || key.rfind("args ", 0) != 0 ||
      !std::getline(in, position))
    return StateRead::Damaged;
  state->key = key.substr(5);
  if (std::sscanf(position.c_str(), "position %ld %ld %ld %ld", &state->face, &state->level, &state->row,
                  &state->column) != 4 ||
      state->face < 0 || state->face > 6 || state->level < 0 || state->level > 32)
    return StateRead::Damaged;
  return StateRead::Read;
}

// Written whole, then renamed over the old one.
bool WriteState(const std::string& dir, const CacheState& state) {
  const std::filesystem::path target = std::filesystem::path(dir) / kStateFile;
  const std::filesystem::path temporary = target.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "nimbrel-cache 1\nargs " << state.key << "\nposition " << state.face << " " << state.level << " "
        << state.row << " " << state.column << "\n";
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  return !ec;
}

}  // namespace

int CacheCommand(int argc, char** argv) {
  CacheArgs args;
  if (!ParseArgs(argc, argv, &args)) return CacheUsage();

  nimbrel::om::RegisterObjectModelClasses();
  IRaster* raster = nullptr;
  HRESULT hr = nimbrel::om::OpenRaster(args.raster.c_str(), &raster);
  if (FAILED(hr) || raster == nullptr) {
    std::fprintf(stderr, "nimbrel cache: %s: not a raster (0x%08X)\n", args.raster.c_str(), unsigned(hr));
    return 1;
  }
  raster->Release();

  std::error_code ec;
  std::filesystem::create_directories(args.out, ec);
  if (ec) {
    std::fprintf(stderr, "nimbrel cache: %s: %s\n", args.out.c_str(), ec.message().c_str());
    return 1;
  }
  CacheState state;
  switch (ReadState(args.out, &state)) {
    case StateRead::Missing:
      state = CacheState{};
      break;
    case StateRead::Damaged:
      std::fprintf(stderr, "nimbrel cache: %s: the state file is damaged; starting afresh\n", args.out.c_str());
      state = CacheState{};
      break;
    case StateRead::Read:
      if (state.key != args.Key()) {
        if (!args.restart) {
          std::fprintf(stderr,
                       "nimbrel cache: %s was started with other arguments; give --restart to start afresh\n",
                       args.out.c_str());
          return 1;
        }
        state = CacheState{};
      }
      break;
  }
  if (args.restart) state = CacheState{};
  state.key = args.Key();
  if (!WriteState(args.out, state)) {
    std::fprintf(stderr, "nimbrel cache: %s: cannot write the state file\n", args.out.c_str());
    return 1;
  }

  const std::filesystem::path lib = InstallDir() / "lib" / "libskyvane.so";
  void* module = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "nimbrel: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
  using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
  IClassFactory* factory = nullptr;
  IGlobeTileGenerator3* generator = nullptr;
  hr = getClassObject ? getClassObject(kCacheGeneratorClass, IID_IClassFactory, reinterpret_cast<void**>(&factory))
                      : E_FAIL;
  if (SUCCEEDED(hr) && factory) {
    hr = factory->CreateInstance(nullptr, IGlobeTileGenerator3::kIID, reinterpret_cast<void**>(&generator));
    factory->Release();
  }
  if (FAILED(hr) || generator == nullptr) {
    std::fprintf(stderr, "nimbrel cache: creating the cache generator failed: 0x%08X\n", unsigned(hr));
    return 1;
  }
  generator->put_ResumePosition(state.face, state.level, state.row, state.column);
  generator->put_TilesPerCall(args.tilesPerCall);
  hr = generator->GenerateCache();
  int status = 0;
  if (FAILED(hr)) {
    std::fprintf(stderr, "nimbrel cache: %s: GenerateCache failed: 0x%08X\n", args.out.c_str(), unsigned(hr));
    status = 1;
  }
  generator->Release();
  return status;
}

}  // namespace nimbrel::host
