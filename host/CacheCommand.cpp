// nimbrel cache: a globe tile cache of a raster, made ahead of time in
// resumable slices, with a progress bar on a terminal.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display/ISkyvane3.h"
#include "host/AddedLayers.h"
#include "host/ComQuery.h"
#include "host/ComponentLibrary.h"
#include "host/DataLayers.h"
#include "host/InstallDir.h"
#include "host/SignalTracker.h"
#include "jobs/CubeAreaPieces.h"
#include "jobs/CubeTiling.h"
#include "jobs/GlobeTileGenerator.h"
#include "platform/com/ComTypes.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/objectmodel/Registration.h"

namespace nimbrel::host {

namespace {

constexpr CLSID kCacheGeneratorClass = MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410");
// The state file in DIR: the arguments a run was started with and the
// generator's position after its last call.
constexpr const char* kStateFile = ".nimbrel-cache-state";

// Returns 2, the exit code for arguments that cannot be accepted; a run that fails later returns
// 1.
int CacheUsage() {
  std::fprintf(stderr,
               "usage: nimbrel cache --out DIR [--levels FROM-TO] [--elevation]\n"
               "                     [--area WEST,SOUTH,EAST,NORTH] [--jobs N] [--tiles-per-call N]\n"
               "                     [--lossy QUALITY] [--replace] [--restart] DATA\n"
               "  make the globe tile cache of DATA's layer in DIR (levels are tile levels;\n"
               "  --area is a box in degrees; a rerun with the same arguments resumes)\n"
               "  DATA is a raster, a feature class (feature tiles), a layer file or globe\n"
               "  document (its first layer; a group from its members), or a prefixed form:\n"
               "  elevation:DATA (as --elevation), vector:FILE, graphics:FILE, surface:FILE,\n"
               "  catalog:INDEX, custom:FILE, tiles:URL-TEMPLATE, wms:URL, image:URL\n");
  return 2;
}

// The parsed command line. A -1 means the option was not given: the from level then becomes 0, the
// to level becomes the highest level the cache has, and no lossy compression is set.
struct CacheArgs {
  std::string out, raster;
  int fromLevel = -1, toLevel = -1;
  bool elevation = false, replace = false, restart = false, hasArea = false;
  double west = 0, south = 0, east = 0, north = 0;
  int jobs = 1, tilesPerCall = 64, lossy = -1;
  bool worker = false;  // one of the worker processes of --jobs

  // DATA as the state file keeps it: a file's absolute path, after its
  // prefix when it has one; a service form as given.
  std::string DataKey() const;

  // The arguments that decide what is made, as one line of the state file.
  std::string Key() const {
    // Seventeen significant digits carry a double through text without loss, so two areas give the
    // same key exactly when their numbers are equal. The job count, tiles per call, --replace and
    // --restart stay out of the key, so a resumed run may change them. A plain /data/a.tif with
    // --levels 0-5 gives "raster=/data/a.tif levels=0-5 elevation=0 lossy=-1".
    std::ostringstream s;
    s.precision(17);
    s << "raster=" << DataKey() << " levels=" << fromLevel << "-"
      << toLevel << " elevation=" << elevation << " lossy=" << lossy;
    if (hasArea) s << " area=" << west << "," << south << "," << east << "," << north;
    return s.str();
  }
};

// Takes a decimal number that fills the whole text and lies within lowest and highest; *out is
// written only on success. errno is cleared first because strtol sets it on overflow but does not
// reset it. "12x" fails because end stops at the x, and an empty text fails because end has not
// moved.
bool ParseInt(const char* text, int lowest, int highest, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lowest || v > highest) return false;
  *out = static_cast<int>(v);
  return true;
}

// Takes exactly count finite numbers with one comma between them and nothing after the last. With
// count 4, "1,2,3" fails after the third number, where a comma is still due. On failure some of
// values may already have been overwritten.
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

// Starts at 2 because the program name and the word "cache" come first. An option that lacks its
// value fails its own test and, as it begins with a dash, ends in the last else, as does a second
// DATA; both refuse the whole command line.
bool ParseArgs(int argc, char** argv, CacheArgs* a) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--out" && hasValue) {
      a->out = argv[++i];
    } else if (arg == "--levels" && hasValue) {
      const std::string v = argv[++i];
      const size_t dash = v.find('-');
      // The split is at the first dash: "3-7" gives 3 and 7, while "-3" has an empty left half and
      // is refused. Equal ends are allowed and mean one level.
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
      // West must stay below east, so a box across the date line is written with an east beyond
      // 180, such as 170,-10,190,10. That is why longitudes may go to 540 either way while
      // latitudes stop at the poles.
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
    } else if (arg == "--worker") {
      // An internal switch that the usage text leaves out: the parent process appends it to the
      // arguments of the processes it starts for --jobs.
      a->worker = true;
    } else if (!arg.empty() && arg[0] != '-' && a->raster.empty()) {
      a->raster = arg;
    } else {
      return false;
    }
  }
  // Turned into the flag here, before the key is made, so "elevation:a.tif" and "--elevation
  // a.tif" resume each other's runs. Ten is the length of the prefix with its colon; a bare
  // "elevation:" leaves no DATA and is refused below.
  if (a->raster.rfind("elevation:", 0) == 0) {
    a->elevation = true;
    a->raster = a->raster.substr(10);
  }
  return !a->out.empty() && !a->raster.empty();
}

// The prefix of a DATA form ("vector", "tiles", ...), empty for a plain
// path; *file receives the file a file form names (empty for the service
// forms, whose text is a URL).
std::string DataPrefix(const std::string& data, std::string* file) {
  static const char* const kFileForms[] = {"vector", "graphics", "surface", "catalog", "custom"};
  static const char* const kServiceForms[] = {"tiles", "wms", "image"};
  file->clear();
  const size_t colon = data.find(':');
  if (colon == std::string::npos) {
    *file = data;
    return std::string();
  }
  // Only a known word before the first colon is a prefix. "vector:a:b.shp" gives "vector" and the
  // file "a:b.shp", whereas "x:y.tif" matches neither list and is taken whole as a plain path.
  const std::string prefix = data.substr(0, colon);
  for (const char* form : kFileForms)
    if (prefix == form) {
      *file = data.substr(colon + 1);
      return prefix;
    }
  for (const char* form : kServiceForms)
    if (prefix == form) return prefix;
  *file = data;
  return std::string();
}

std::string CacheArgs::DataKey() const {
  std::string file;
  const std::string prefix = DataPrefix(raster, &file);
  if (file.empty()) return raster;
  // Makes the key independent of the working directory and of how the path was typed: from /w/x,
  // "../d/a.tif" becomes /w/d/a.tif. The clean-up works on the text alone, so symbolic links are
  // not followed.
  const std::string path = std::filesystem::absolute(file).lexically_normal().string();
  return prefix.empty() ? path : prefix + ":" + path;
}

// The state file: "nimbrel-cache 1", the arguments' key, the position.
struct CacheState {
  std::string key;
  // Level 32 lies above the highest level that --levels accepts, so face 0 with level 32 is the
  // start of a walk. Faces run from 0 to 5, and a finished walk stands at face 6 with level 32.
  long face = 0, level = 32, row = 0, column = 0;
};

// Missing and Damaged both lead to a fresh start, but only Damaged is reported to the user.
enum class StateRead { Missing, Damaged, Read };

// Reads three lines in a fixed order and checks each. On Damaged, *state may hold part of what was
// read, so the caller has to reset it before use.
StateRead ReadState(const std::string& dir, CacheState* state) {
  std::ifstream in(std::filesystem::path(dir) / kStateFile);
  if (!in) return StateRead::Missing;
  std::string magic, key, position;
  if (!std::getline(in, magic) || magic != "nimbrel-cache 1" || !std::getline(in, key) || key.rfind("args ", 0) != 0 ||
      !std::getline(in, position))
    return StateRead::Damaged;
  state->key = key.substr(5);
  // The ranges include face 6 and level 32, because the end and start positions are saved as well:
  // "position 6 32 0 0" is valid. Rows and columns are not checked here.
  if (std::sscanf(position.c_str(), "position %ld %ld %ld %ld", &state->face, &state->level, &state->row,
                  &state->column) != 4 ||
      state->face < 0 || state->face > 6 || state->level < 0 || state->level > 32)
    return StateRead::Damaged;
  return StateRead::Read;
}

// Written whole, then renamed over the old one. The temporary file is this
// process's own: two commands on one folder would otherwise write into one
// temporary file, and the second rename would find it gone.
bool WriteState(const std::string& dir, const CacheState& state) {
  const std::filesystem::path target = std::filesystem::path(dir) / kStateFile;
  const std::filesystem::path temporary = target.string() + ".new." + std::to_string(getpid());
  {
    // The inner block closes the stream before the rename, so the file that takes the old one's
    // place is complete.
    std::ofstream out(temporary, std::ios::trunc);
    out << "nimbrel-cache 1\nargs " << state.key << "\nposition " << state.face << " " << state.level << " "
        << state.row << " " << state.column << "\n";
    // Without the flush a full disk could go unnoticed: the text would still sit in the stream's
    // buffer when the state is tested.
    out.flush();
    if (!out) return false;
  }
  // Both names are in the same folder, so the rename swaps the file in one step and a reader sees
  // either the old state or the new one.
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) std::filesystem::remove(temporary, ec);
  return !ec;
}


// Tile files (C%08x, no suffix) of the file levels in the cache folder.
int64_t CountTileFiles(const std::string& dir, int fromFileLevel, int toFileLevel) {
  int64_t count = 0;
  for (int face = 0; face < 6; ++face) {
    for (int level = fromFileLevel; level <= toFileLevel; ++level) {
      // Face 2 with file level 9 gives "/T2/L09". Below it come row folders starting with R and
      // the tile files in them. A folder that does not exist simply adds nothing, as a new cache
      // has few of them.
      char part[32];
      std::snprintf(part, sizeof part, "/T%d/L%02d", face, level);
      const std::string levelDir = dir + part;
      DIR* rows = opendir(levelDir.c_str());
      if (rows == nullptr) continue;
      while (dirent* r = readdir(rows)) {
        if (r->d_name[0] != 'R') continue;
        const std::string rowDir = levelDir + "/" + r->d_name;
        DIR* columns = opendir(rowDir.c_str());
        if (columns == nullptr) continue;
        // Nine characters are the C and its eight digits. The exact length keeps out longer names,
        // such as claim files with a suffix, so that a tile still being made is not counted as
        // present.
        while (dirent* c = readdir(columns))
          if (c->d_name[0] == 'C' && std::strlen(c->d_name) == 9) ++count;
        closedir(columns);
      }
      closedir(rows);
    }
  }
  return count;
}

// The progress on standard error: one bar redrawn in place on a terminal,
// else a line at each tenth.
class Progress {
 public:
  // The tiles found at the start are kept apart so that the rate covers this run alone: 300 done
  // with 200 already there counts as 100 tiles.
  Progress(int64_t total, int64_t already) : total_(total), already_(already), tty_(isatty(2) != 0) {
    start_ = std::chrono::steady_clock::now();
  }
  void Show(int64_t done, bool last = false) {
    // Also keeps the percentage below from dividing by zero. The count comes from the folder and
    // may exceed the expected total, hence the clamp that follows.
    if (total_ <= 0) return;
    if (done > total_) done = total_;
    const auto now = std::chrono::steady_clock::now();
    const int percent = static_cast<int>(done * 100 / total_);
    if (tty_) {
      // At most ten redraws a second, except for the last one, which must be drawn so that the
      // line ends with the final numbers.
      if (!last && now - drawn_ < std::chrono::milliseconds(100)) return;
      drawn_ = now;
      const double seconds = std::chrono::duration<double>(now - start_).count();
      const double rate = seconds > 0 ? static_cast<double>(done - already_) / seconds : 0.0;
      char bar[11];
      // One mark for each full tenth: 47 percent gives four # and six dots.
      for (int i = 0; i < 10; ++i) bar[i] = i < percent / 10 ? '#' : '.';
      bar[10] = 0;
      std::fprintf(stderr, "\r[%s] %3d%%  %lld/%lld tiles  %.1f tiles/s", bar, percent,
                   static_cast<long long>(done), static_cast<long long>(total_), rate);
      if (last) std::fprintf(stderr, "\n");
      std::fflush(stderr);
    } else {
      const int tenth = percent / 10;
      // tenth_ starts at -1, so the first call prints a line even at 0 percent; after that a line
      // needs a higher tenth. The last call prints only if its count differs from the one shown
      // before, which avoids a repeated final line.
      if (tenth > tenth_ || (last && done != shown_)) {
        tenth_ = tenth;
        shown_ = done;
        std::fprintf(stderr, "cache: %lld/%lld tiles (%d%%)\n", static_cast<long long>(done),
                     static_cast<long long>(total_), percent);
      }
    }
  }

 private:
  int64_t total_, already_;
  bool tty_;
  int tenth_ = -1;
  int64_t shown_ = -1;
  std::chrono::steady_clock::time_point start_, drawn_{};
};

constexpr CLSID kSkyvaneClass = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

// The globe properties among the layer's extensions (one reference), or null.
ILayerGlobeProperties* ExistingGlobeProperties(ILayer* layer) {
  ILayerExtensions* extensions = Query<ILayerExtensions>(layer);
  if (extensions == nullptr) return nullptr;
  ILayerGlobeProperties* found = nullptr;
  LONG count = 0;
  extensions->get_ExtensionCount(&count);
  for (LONG i = 0; i < count && found == nullptr; ++i) {
    IUnknown* extension = nullptr;
    if (SUCCEEDED(extensions->get_Extension(i, &extension)) && extension != nullptr) {
      // The result carries a reference of its own, so the extension's can be dropped at once. The
      // loop ends at the first match, and the caller has to release what it gets.
      found = Query<ILayerGlobeProperties>(extension);
      extension->Release();
    }
  }
  extensions->Release();
  return found;
}

// Adds the group's members (those of member groups in their place) to the
// display, each with globe properties of the kind when it has none.
HRESULT AddGroupMembers(ILayer* group, AddedLayers* added, LONG kind) {
  // Walks the group depth first, so members of an inner group are added where that group stands. A
  // member that cannot be fetched is passed over, but a failed AddLayer stops the walk and is
  // returned through each level of the recursion.
  ILayerGroupMembers* members = Query<ILayerGroupMembers>(group);
  if (members == nullptr) return E_NOINTERFACE;
  LONG count = 0;
  members->get_Count(&count);
  HRESULT hr = S_OK;
  for (LONG i = 0; i < count && SUCCEEDED(hr); ++i) {
    ILayer* member = nullptr;
    if (FAILED(members->get_Layer(i, &member)) || member == nullptr) continue;
    // The tag is asked for merely to learn whether the member is a group, so its reference is
    // given back immediately.
    if (IUnknown* inner = Query<IGroupLayerTag>(member)) {
      inner->Release();
      hr = AddGroupMembers(member, added, kind);
    } else {
      ILayerGlobeProperties* own = ExistingGlobeProperties(member);
      if (own == nullptr) AttachGlobeProperties(member, kind, &own);
      ReleaseIf(own);
      // Only a layer the display accepted is recorded, so RemoveAll later takes out just what was
      // put in. The record has its own reference, which lets the member's be released below.
      if (SUCCEEDED(hr = added->Layers()->AddLayer(member))) added->Add(member);
    }
    member->Release();
  }
  members->Release();
  return hr;
}

}  // namespace


// Checks the data and the state file, sets up a display, layer and generator, then walks the tiles
// in this process or in workers and reports what was made. A worker runs this same function with
// --worker, but leaves the state file, GenerateCache and the report to its parent. Returns 0 when
// done, 1 on failure, 2 for bad arguments and 128 plus the signal number when stopped.
int CacheCommand(int argc, char** argv) {
  CacheArgs args;
  if (!ParseArgs(argc, argv, &args)) return CacheUsage();

  nimbrel::om::RegisterObjectModelClasses();
  std::string dataFile;
  const std::string prefix = DataPrefix(args.raster, &dataFile);
  // A file that is not there, or cannot be read, is not judged as data.
  if (!dataFile.empty() && ::access(dataFile.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "nimbrel cache: %s: cannot open the file (%s)\n", dataFile.c_str(), std::strerror(errno));
    return 1;
  }
  // A plain path: a raster, a feature class (a shapefile, ...: a cache of
  // feature tiles), a layer file, a globe document or a scene layer; the
  // layer decides below. A file that is none of these is refused here,
  // before anything is written.
  bool features = prefix == "vector";
  // Prefixed forms name their kind, so only a plain path is probed. What opens here is released
  // right away, because OpenDataLayers opens the data again for the real work.
  if (prefix.empty()) {
    IRaster* raster = nullptr;
    HRESULT opened = nimbrel::om::OpenRaster(dataFile.c_str(), &raster);
    if (SUCCEEDED(opened) && raster != nullptr) {
      raster->Release();
    } else {
      IFeatureClass* featureClass = nullptr;
      // A layer file, a compound storage file or a folder may hold a layer even though it opens
      // neither as raster nor as feature class. Such data passes this check and is judged when its
      // layers are opened.
      const bool layerFile = std::filesystem::path(dataFile).extension() == ".lyr" ||
                             StgIsStorageFile(String(dataFile).c_str()) == S_OK ||
                             std::filesystem::is_directory(dataFile);
      if (SUCCEEDED(nimbrel::om::OpenFeatureClass(dataFile.c_str(), nullptr, &featureClass)) &&
          featureClass != nullptr) {
        featureClass->Release();
        features = !args.elevation;
      } else if (!layerFile) {
        std::fprintf(stderr, "nimbrel cache: %s: not a raster (0x%08X)\n", args.raster.c_str(), unsigned(opened));
        return 1;
      }
    }
  }
  // Only the vector: form can arrive here with both set, since a plain feature class leaves
  // features false under --elevation.
  if (features && args.elevation) {
    std::fprintf(stderr, "nimbrel cache: %s: feature tiles are no elevation\n", args.raster.c_str());
    return 2;
  }
  HRESULT hr = S_OK;

  std::error_code ec;
  std::filesystem::create_directories(args.out, ec);
  if (ec) {
    std::fprintf(stderr, "nimbrel cache: %s: %s\n", args.out.c_str(), ec.message().c_str());
    return 1;
  }
  const std::string dir = std::filesystem::absolute(args.out).lexically_normal().string();
  if (args.elevation && args.jobs > 1 && !args.worker) {
    std::fprintf(stderr,
                 "nimbrel cache: an elevation cache is built by one worker (lower levels and stitched edges "
                 "depend on tiles other workers would write)\n");
    args.jobs = 1;
  }
  // The state file belongs to the parent. Workers neither read nor write it; they keep this
  // default state, which is the start position.
  CacheState state;
  if (!args.worker) {
    switch (ReadState(args.out, &state)) {
      case StateRead::Missing:
        state = CacheState{};
        break;
      case StateRead::Damaged:
        std::fprintf(stderr, "nimbrel cache: %s: the state file is damaged; starting afresh\n", args.out.c_str());
        state = CacheState{};
        break;
      case StateRead::Read:
        // A saved position means something only for the arguments it was reached with, so other
        // arguments are refused unless the user asks for a fresh start.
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
    // Needed as well when the key matches, since the position read above would otherwise be
    // resumed.
    if (args.restart) state = CacheState{};
    state.key = args.Key();
    // Saved before any tile is made: it ties the folder to these arguments and shows early whether
    // the folder can be written.
    if (!WriteState(args.out, state)) {
      std::fprintf(stderr, "nimbrel cache: %s: cannot write the state file\n", args.out.c_str());
      return 1;
    }
  }
  // True for a new folder, for --restart and for a run that had not moved yet. A worker's default
  // state makes it true too, so code that must run once also has to test args.worker.
  const bool fresh = state.face == 0 && state.level == 32 && state.row == 0 && state.column == 0;

  const DllGetClassObjectFn getClassObject = LoadComponentLibrary();
  if (!getClassObject) return 1;
  // Callers test both the result and the pointer: when the lookup reports success without a
  // factory, the result alone would look like a success.
  auto create = [&](REFCLSID clsid, REFIID iid, void** out) {
    IClassFactory* factory = nullptr;
    HRESULT made = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(made) && factory) {
      made = factory->CreateInstance(nullptr, iid, out);
      factory->Release();
    }
    return made;
  };
  // Gives back the exit code, so that a step can report and leave in one statement.
  auto fail = [&](const char* step, HRESULT code) {
    std::fprintf(stderr, "nimbrel cache: %s: %s failed: 0x%08X\n", args.out.c_str(), step, unsigned(code));
    return 1;
  };

  // The display with a small offscreen viewer: the engine starts, and the
  // display is the job's context (engine, codec, layer properties).
  // What the run holds, let go on every way out.
  struct Held {
    ISkyvane3* display = nullptr;
    IGlobeObject* globe = nullptr;
    ISceneViewer* viewer = nullptr;
    // Set after AddViewer has succeeded, so a viewer that was never attached is not removed from
    // the display.
    bool attached = false;
    ILayer* layer = nullptr;
    ILayerGlobeProperties* properties = nullptr;
    IJobContainer* container = nullptr;
    IGlobeTileGenerator3* generator = nullptr;
    IEnvelope* area = nullptr;
    ISpatialReference* geographic = nullptr;
    ISpatialReference* cube = nullptr;
    AddedLayers members;
    // The order matters. The generator and container go first because they were given the layer
    // and the display. The members are removed explicitly because their own destructor would run
    // only after this body, when the display has been let go. The viewer and globe are detached
    // while the display still exists, and the display is released last.
    ~Held() {
      ReleaseIf(generator);
      ReleaseIf(container);
      ReleaseIf(properties);
      ReleaseIf(layer);
      ReleaseIf(area);
      ReleaseIf(cube);
      ReleaseIf(geographic);
      members.RemoveAll();
      if (display != nullptr && viewer != nullptr && attached) display->RemoveViewer(viewer);
      ReleaseIf(viewer);
      if (display != nullptr) display->putref_Globe(nullptr);
      ReleaseIf(globe);
      ReleaseIf(display);
    }
  } held;
  // This local and the similar ones below are references to fields of held, so whatever a call
  // stores through them is released on each return path without further code.
  ISkyvane3*& display = held.display;
  hr = create(kSkyvaneClass, __uuidof(ISkyvane3), reinterpret_cast<void**>(&display));
  if (FAILED(hr) || display == nullptr) return fail("creating the display", hr);
  IGlobeObject*& globe = held.globe;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe));
  if (globe != nullptr) display->putref_Globe(globe);
  ISceneViewer*& viewer = held.viewer;
  hr = nimbrel::om::CreateOffscreenViewer(64, 64, 0, u"nimbrel cache", &viewer);
  if (FAILED(hr) || viewer == nullptr) return fail("making the viewer", hr);
  if (FAILED(hr = display->AddViewer(viewer))) return fail("attaching the viewer", hr);
  held.attached = true;

  std::vector<ILayer*> layers;
  hr = OpenDataLayers(args.raster, getClassObject, &layers);
  if (FAILED(hr) || layers.empty()) {
    for (ILayer* l : layers) l->Release();
    // Nothing of a run that could not start stays in the folder.
    if (fresh && !std::filesystem::exists(std::filesystem::path(dir) / "voz.xml"))
      std::filesystem::remove(std::filesystem::path(dir) / kStateFile, ec);
    return fail("opening the data", FAILED(hr) ? hr : E_FAIL);
  }
  // The first layer's reference passes to held; the others are dropped, as one cache is made from
  // one layer.
  held.layer = layers[0];
  ILayer* layer = held.layer;
  for (size_t i = 1; i < layers.size(); ++i) layers[i]->Release();
  // A feature layer from a layer file or document makes feature tiles.
  if (IFeatureLayer* featureLayer = Query<IFeatureLayer>(layer)) {
    featureLayer->Release();
    // Layers of the graphics: form are feature layers as well, but are drawn as images, so
    // features stays false for them.
    if (!args.elevation && prefix != "graphics") features = true;
  }
  ILayerGlobeProperties*& properties = held.properties;
  // The globe properties the DATA form gave its layer are the ones to use;
  // any other layer gets its own.
  properties = ExistingGlobeProperties(layer);
  // Attaching new properties as an extension puts them where ExistingGlobeProperties looks, so the
  // layer and the generator share one object.
  if (properties == nullptr) {
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                       reinterpret_cast<void**>(&properties));
    if (properties == nullptr) return fail("making the layer's globe properties", E_FAIL);
    if (ILayerExtensions* extensions = Query<ILayerExtensions>(layer)) {
      extensions->AddExtension(properties);
      extensions->Release();
    }
  }
  properties->put_DataType(features ? 2 : (args.elevation ? 1 : 0));
  BSTR folder = SysAllocString(String(dir).c_str());
  properties->put_CacheFolder(folder);
  SysFreeString(folder);
  // Without --lossy the value is -1 and the setting is left alone. The parser limits it to 1 to
  // 100, so the cast to SHORT loses nothing.
  if (args.lossy > 0) properties->put_LossyCompression(VARIANT_TRUE, static_cast<SHORT>(args.lossy));
  // A group is made from its members' tiles: the display holds the members
  // (their caches where the display keeps caches), the group is the job's.
  AddedLayers& members = held.members;
  if (IUnknown* group = Query<IGroupLayerTag>(layer)) {
    group->Release();
    ISkyvaneLayers2* displayLayers = Query<ISkyvaneLayers2>(display);
    if (displayLayers == nullptr) return fail("holding the group's members", E_NOINTERFACE);
    // SetDisplay takes a reference of its own, so the queried one is released next. It has to come
    // before AddGroupMembers, which adds through this interface.
    members.SetDisplay(displayLayers);
    displayLayers->Release();
    hr = AddGroupMembers(layer, &members, args.elevation ? 1 : 0);
    if (FAILED(hr)) return fail("adding the group's members", hr);
  }
  IJobContainer*& container = held.container;
  nimbrel::om::CreateJobContainer(&container);
  if (container == nullptr) return fail("making the job container", E_FAIL);
  container->AddLayer(layer);
  container->putref_JobContext(display);

  IGlobeTileGenerator3*& generator = held.generator;
  hr = create(kCacheGeneratorClass, IGlobeTileGenerator3::kIID, reinterpret_cast<void**>(&generator));
  if (FAILED(hr) || generator == nullptr) return fail("creating the cache generator", hr);
  generator->putref_Layer(layer);
  generator->putref_LayerProperties(properties);
  generator->putref_JobContext(display);

  // The levels: the engine levels of tile level L are L + the tile log size.
  const int tileLog = args.elevation || features ? 8 : 9;
  if (features) {
    // Feature tiles from the from level (the whole-layer run writes its
    // tiles) to the to level (drawn tile by tile); without --levels, the
    // from level only.
    const int from = args.fromLevel >= 0 ? args.fromLevel : 0;
    // With a tile log size of 8, --levels 3-5 sets the feature level to 11 and the source's
    // highest level to 13. Without --levels both come from level 0 and are 8.
    const int to = args.toLevel >= 0 ? args.toLevel : from;
    if (ILayerFeatureLevels* levels = Query<ILayerFeatureLevels>(properties)) {
      levels->put_FeatureLevel(from + tileLog);
      levels->Release();
    }
    properties->put_SourceMaxLevel(to + tileLog);
  }
  // Read once, before GenerateCache can create the file, so it tells whether the folder was a
  // cache before this run. The clean-up after a failure depends on that.
  const bool hasVoz = std::filesystem::exists(std::filesystem::path(dir) / "voz.xml");
  // Opens the data set anew on each call, so it sees the levels that GenerateCache has just
  // written. An engine level of 14 with a tile log size of 9 is tile level 5.
  auto maxTileLevel = [&]() {
    vozDataSet reader(nullptr, String(dir).c_str());
    return reader.GetMaxLevel() - reader.GetTileLogSize();
  };
  // Runs once per cache, in the parent and before any worker starts. A missing voz.xml forces it
  // even when the saved position is past the start.
  if (!args.worker && (fresh || !hasVoz)) {
    if (FAILED(hr = generator->GenerateCache())) {
      // Nothing of a run that could not start stays in the folder.
      if (!hasVoz) std::filesystem::remove(std::filesystem::path(dir) / kStateFile, ec);
      return fail("GenerateCache", hr);
    }
    // Levels above the raster's own are made when asked for.
    if (!features && args.toLevel > maxTileLevel()) {
      // If the raster ends at tile level 5 and level 7 is asked for with a tile log size of 9, the
      // limit becomes 16. The second GenerateCache makes the cache definition take it up.
      properties->put_Rasterize(VARIANT_TRUE, args.toLevel + tileLog);
      if (FAILED(hr = generator->GenerateCache())) return fail("GenerateCache", hr);
    }
  } else if (!features && args.toLevel >= 0 && args.toLevel > maxTileLevel()) {
    // A resumed run or a worker has a new properties object and skips GenerateCache, so the higher
    // limit is set again here.
    properties->put_Rasterize(VARIANT_TRUE, args.toLevel + tileLog);
  }
  const int highest = maxTileLevel();
  const int fromLevel = args.fromLevel >= 0 ? args.fromLevel : 0;
  // With a highest level of 7, --levels 0-12 becomes 0 to 7, and no --levels also gives 0 to 7.
  // --levels 9-12 becomes 9 to 7, which is empty and is refused on the next line.
  const int toLevel = args.toLevel >= 0 ? std::min(args.toLevel, highest) : highest;
  if (toLevel < fromLevel) return fail("choosing the levels", E_INVALIDARG);

  IEnvelope*& area = held.area;
  ISpatialReference*& geographic = held.geographic;
  // Code 4326 is longitude and latitude in degrees, the units of --area. It is made even without
  // an area, because the piece count below takes it too.
  nimbrel::om::CreateSpatialReferenceFromCode(4326, &geographic);
  // Without --area the pointer stays null and is passed on like that to the generator and to the
  // piece count.
  if (args.hasArea) {
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID,
                       reinterpret_cast<void**>(&area));
    if (area == nullptr) return fail("making the area", E_FAIL);
    area->PutCoords(args.west, args.south, args.east, args.north);
    area->putref_SpatialReference(geographic);
  }

  // From here a stop request is picked up through g_signal, which the loops test between generator
  // calls. The walk thus ends at a known position instead of in the middle of a save.
  signal(SIGINT, OnStopSignal);
  signal(SIGTERM, OnStopSignal);
  SignalTracker tracker;
  // Deleting is limited to a fresh start: a resumed --replace run would otherwise throw away the
  // tiles it made before it was stopped.
  const LONG deleteMode = args.replace && fresh ? 1 : 0;
  generator->put_TilesPerCall(args.tilesPerCall);

  // One generator walk from the saved position until the area is done.
  auto walk = [&](bool saveState, LONG mode) -> HRESULT {
    // The position is set once; after that each Generate call continues where the one before it
    // stopped, handling a limited number of tiles per call.
    generator->put_ResumePosition(state.face, state.level, state.row, state.column);
    for (;;) {
      const HRESULT step = generator->Generate(container, 0, area, fromLevel, toLevel, mode, &tracker);
      LONG face = 0, level = 0, row = 0, column = 0;
      // Fetched and saved before the result is tested, so that a run that fails can be resumed
      // from where it got to.
      generator->get_ResumePosition(&face, &level, &row, &column);
      state.face = face, state.level = level, state.row = row, state.column = column;
      if (saveState) WriteState(args.out, state);
      if (FAILED(step)) return step;
      if (face == 6 && level == 32) return S_OK;
      // S_FALSE counts as success for FAILED, so a caller that must tell a stop from a finished
      // walk looks at g_signal.
      if (g_signal.load() != 0) return S_FALSE;
    }
  };

  if (args.worker) {
    // A worker walks from the start: tiles that exist or that another
    // worker holds are passed over.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the death signal was requested, and then no signal would
    // come. A process whose parent is 1 has been orphaned and leaves at once.
    if (getppid() == 1) return 1;
    state = CacheState{};
    // No state is saved, as several workers would overwrite each other's position in the parent's
    // file, and mode 0 keeps them from deleting one another's tiles.
    hr = walk(false, 0);
    return FAILED(hr) ? fail("Generate", hr) : (g_signal.load() != 0 ? 128 + g_signal.load() : 0);
  }

  // The tiles the walk visits, from the generator's own tile ranges.
  std::vector<nimbrel::jobs::CubeRect> pieces;
  ISpatialReference*& cube = held.cube;
  nimbrel::om::CreateSpatialReferenceFromCode(54051, &cube);
  nimbrel::jobs::JobAreaPieces(layer, area, nullptr, geographic, cube, &pieces);
  // The expected total for the progress display and for the check after the walk, which looks for
  // tiles still absent.
  const int64_t total = nimbrel::jobs::CountVisitedTiles(pieces, fromLevel, toLevel);
  // Counts files on disk, so tiles from workers and other commands are included. Tile levels 0 to
  // 5 with a tile log size of 9 are the folders L09 to L14.
  auto present = [&]() { return CountTileFiles(dir, fromLevel + tileLog, toLevel + tileLog); };
  const int64_t already = present();
  Progress progress(total, already);
  const auto started = std::chrono::steady_clock::now();
  progress.Show(already);

  if (args.jobs > 1) {
    // Clearing is done once, before the first worker starts. Workers run without --replace, so
    // none of them can remove what another has made.
    if (args.replace && fresh) {
      for (int face = 0; face < 6; ++face) std::filesystem::remove_all(std::filesystem::path(dir) / ("T" + std::to_string(face)), ec);
    }
    std::vector<pid_t> workers;
    char self[4096];
    // readlink adds no terminating zero, so one byte is kept free for it and set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return fail("starting the workers", E_FAIL);
    self[n] = 0;
    std::vector<std::string> workerArgs = {self, "cache"};
    // The rest of the user's arguments is passed on unchanged, --jobs included; that does no harm,
    // because a worker returns before it reaches the branch that starts processes.
    for (int i = 2; i < argc; ++i)
      if (std::string(argv[i]) != "--replace" && std::string(argv[i]) != "--restart") workerArgs.push_back(argv[i]);
    workerArgs.push_back("--worker");
    for (int w = 0; w < args.jobs; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        std::vector<char*> v;
        // execv wants writable pointers and a null at the end. The strings live in workerArgs,
        // which outlasts the call.
        for (std::string& a : workerArgs) v.push_back(a.data());
        v.push_back(nullptr);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execv(self, v.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, and 127 makes the parent count this worker as failed.
        _exit(127);
      }
      // A failed fork only means fewer workers; tiles they leave out are picked up by the final
      // walk.
      if (pid > 0) workers.push_back(pid);
    }
    int failed = 0;
    size_t running = workers.size();
    bool forwarded = false;
    while (running > 0) {
      int status = 0;
      // WNOHANG keeps the loop free to redraw the progress and pass on signals. After a worker is
      // collected the loop goes straight round again, so several that ended together are handled
      // without a pause.
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended > 0) {
        --running;
        // A signal death without a stop request is worth explaining to the user, because finished
        // tiles remain and a rerun continues from them.
        if (WIFSIGNALED(status) && g_signal.load() == 0)
          std::fprintf(stderr, "\nnimbrel cache: a worker was ended by signal %d (out of memory?); run the same command "
                               "again, with fewer --jobs, to continue\n", WTERMSIG(status));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        continue;
      }
      // A signal sent to this process alone does not reach its children, so it is passed on, once,
      // and the loop then waits for them to end.
      if (g_signal.load() != 0 && !forwarded) {
        for (pid_t pid : workers) kill(pid, g_signal.load());
        forwarded = true;
      }
      progress.Show(present());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Tested before the failures, because a worker that was stopped exits with 128 plus the signal
    // and has been counted as failed.
    if (g_signal.load() != 0) {
      const int64_t done = present() - already;
      std::fprintf(stderr, "\n%s: stopped after %lld tiles; run the same command again to continue\n",
                   args.out.c_str(), static_cast<long long>(done));
      return 128 + g_signal.load();
    }
    if (failed > 0) return fail("a worker", E_FAIL);
  } else {
    // Progress between the generator's calls.
    generator->put_TilesPerCall(std::max(1, std::min(args.tilesPerCall, 16)));
    int64_t sinceSave = 0;
    // The same steps as walk, with the delete mode and with progress between calls. Calls are
    // capped at 16 tiles so that the bar moves and a stop is noticed soon: 64 per call becomes 16,
    // while 5 stays 5.
    generator->put_ResumePosition(state.face, state.level, state.row, state.column);
    for (;;) {
      const HRESULT step = generator->Generate(container, 0, area, fromLevel, toLevel, deleteMode, &tracker);
      LONG face = 0, level = 0, row = 0, column = 0, done = 0;
      generator->get_ResumePosition(&face, &level, &row, &column);
      generator->get_TilesDone(&done);
      state.face = face, state.level = level, state.row = row, state.column = column;
      sinceSave += done;
      WriteState(args.out, state);
      if (FAILED(step)) return fail("Generate", step);
      progress.Show(present());
      // Tested before the signal, so a stop that arrives during the last call still ends as a
      // finished run with its report.
      if (face == 6 && level == 32) break;
      if (g_signal.load() != 0) {
        const int64_t written = present() - already;
        std::fprintf(stderr, "\n%s: stopped after %lld tiles; run the same command again to continue\n",
                     args.out.c_str(), static_cast<long long>(written));
        return 128 + g_signal.load();
      }
    }
    (void)sinceSave;
  }
  // Tiles another process held while we passed them (E_PENDING) are its to
  // finish: wait for its claims to go, then walk once more for any it left.
  if (present() < total) {
    auto claimed = [&]() {
      // Other processes create and delete files while this scan runs, so errors are taken as codes
      // and not as exceptions. An error ends the scan and counts as no claim found.
      std::error_code walkError;
      for (auto it = std::filesystem::recursive_directory_iterator(dir, walkError);
           !walkError && it != std::filesystem::recursive_directory_iterator(); it.increment(walkError))
        if (it->path().extension() == ".claim") return true;
      return false;
    };
    // Waits for at most 6000 pauses of 100 ms, about ten minutes plus the scans, so a claim left
    // by a process that died cannot hold the run forever.
    for (int i = 0; i < 6000 && claimed() && g_signal.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Counted again because the other processes may have finished the missing tiles during the
    // wait.
    if (present() < total && g_signal.load() == 0) {
      // The gaps can be anywhere, so the walk starts over from the beginning. The key has to be
      // put back after the reset: walk saves the state, and an empty key would make the next run
      // look like one with other arguments.
      state = CacheState{};
      state.key = args.Key();
      // Delete mode 0: the tiles made so far stay.
      if (FAILED(hr = walk(true, 0))) return fail("Generate", hr);
    }
  }
  const int64_t finalCount = present();
  progress.Show(finalCount, true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The growth of the folder since the start, so tiles that other processes added meanwhile are
  // part of it, and the time includes any wait for their claims.
  const int64_t written = finalCount - already;
  std::printf("%s: %lld tiles at levels %d-%d (%lld written, %lld already there) in %.2f s, %.1f tiles/s\n",
              args.out.c_str(), static_cast<long long>(finalCount), fromLevel, toLevel,
              static_cast<long long>(written), static_cast<long long>(already), seconds,
              seconds > 0 ? static_cast<double>(written) / seconds : 0.0);
  return 0;
}

}  // namespace nimbrel::host
