// `nimbrel cache`, run as a user runs it: its arguments and its refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives every test a new folder in which the program runs and keeps its registry. Run waits for
// the command and returns its exit status and output. The free functions Start and Wait, further
// down, serve the tests that need a running process to signal or to compete with.
struct CacheFixture : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-cache-command-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::pair<int, std::string> Run(const std::string& arguments) {
    // The cd makes relative names in the arguments land in the test's folder, and the variable
    // keeps the registry there too. The arguments go in unquoted so that the shell splits them, so
    // a caller must quote a path that may hold spaces.
    const std::string command = "cd '" + folder.string() + "' && NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() +
                                "' '" + std::string(NIMBREL_PROGRAM_PATH) + "' cache " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    // -1 is no exit status a program can return, so it matches none of the expected values.
    if (!pipe) return {-1, output};
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    // Everything is read before pclose waits. In the other order, a command with much output could
    // block on a full pipe and never end. The result is a wait status, so the exit code has to be
    // extracted from it.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }
};

TEST_F(CacheFixture, BadArgumentsPrintTheUsage) {
  const char* cases[] = {
      "",
      "in.tif",                                  // no --out
      "--out d",                                 // no raster
      "--out d --levels 3-1 in.tif",             // from above to
      "--out d --levels 0-40 in.tif",
      "--out d --levels x in.tif",
      "--out d --area 10,20,5,30 in.tif",        // west above east
      "--out d --area 0,-95,10,10 in.tif",       // south below -90
      "--out d --area 1,2,3 in.tif",
      "--out d --jobs 0 in.tif",
      "--out d --tiles-per-call -5 in.tif",
      "--out d --lossy 0 in.tif",
      "--out d --frobnicate in.tif",
      "--out d a.tif b.tif",
  };
  for (const char* c : cases) {
    const auto [status, output] = Run(c);
    // Status 2 stands for a wrong command line and 1 for a run that failed. The folder holds no
    // in.tif, so a 2 also shows that the arguments are judged before the raster is opened.
    EXPECT_EQ(status, 2) << c;
    EXPECT_NE(output.find("usage: nimbrel cache"), std::string::npos) << c;
  }
}

TEST_F(CacheFixture, NotARasterFailsAndWritesNothing) {
  std::ofstream(folder / "notes.txt") << "not a raster\n";
  struct Case {
    const char* raster;
    const char* says;
  } cases[] = {{"notes.txt", "not a raster"}, {"missing.tif", "missing.tif: cannot open the file"}};
  for (const Case& c : cases) {
    const auto [status, output] = Run(std::string("--out out ") + c.raster);
    EXPECT_EQ(status, 1) << c.raster;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    // A raster that cannot be used is refused before the output folder is made.
    EXPECT_FALSE(std::filesystem::exists(folder / "out"));
  }
}

TEST_F(CacheFixture, AShapefileMakesFeatureTiles) {
  const char* coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!std::filesystem::exists(coast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const auto [status, output] = Run(std::string("--out coast --levels 0-1 ") + coast);
  ASSERT_EQ(status, 0) << output;
  // Levels 0 and 1 over six faces give 6 * (1 + 4) = 30 tiles.
  EXPECT_NE(output.find("coast: 30 tiles at levels 0-1"), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::exists(folder / "coast" / "voz.xml"));
  int tiles = 0, drawn = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder / "coast")) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".claim"), std::string::npos) << e.path();
    EXPECT_EQ(name.rfind("lock", 0), std::string::npos) << e.path();
    // Tile names start with a capital C here, so "cache.lyr" and "voz.xml" are not counted. A tile
    // with nothing on it is an empty file: it counts as a tile but not as drawn.
    if (e.is_regular_file() && name[0] == 'C') ++tiles, drawn += e.file_size() > 0;
  }
  EXPECT_EQ(tiles, 30);
  EXPECT_GE(drawn, 12);  // the feature level's six and some of level 1
}

// Prefixed DATA forms: each makes the cache of its kind of layer, with the
// tiles of every face at the level asked for.
TEST_F(CacheFixture, PrefixedDataFormsMakeTheCacheOfTheirKind) {
  const std::string coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  const std::string geoid = "/usr/share/proj/egm96_15.gtx";
  const struct {
    std::string data;
    const char* dataType;  // as "voz.xml" says
  } forms[] = {{"elevation:" + geoid, "<DataType>1</DataType>"},
               {"graphics:" + coast, "<DataType>0</DataType>"},
               {"vector:" + coast, "<DataType>2</DataType>"}};
  int n = 0;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.data);
    // The path is what follows the first colon. If that data is not installed, only this form is
    // passed over and the others still run.
    const std::string file = form.data.substr(form.data.find(':') + 1);
    if (!std::filesystem::exists(file)) continue;
    const std::string out = "form" + std::to_string(n++);
    const auto [status, output] = Run("--out " + out + " --levels 0-0 '" + form.data + "'");
    ASSERT_EQ(status, 0) << output;
    // Level 0 has one tile on each of the six faces.
    EXPECT_NE(output.find(out + ": 6 tiles at levels 0-0"), std::string::npos) << output;
    std::ifstream in(folder / out / "voz.xml");
    const std::string voz{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(voz.find(form.dataType), std::string::npos) << voz;
    EXPECT_TRUE(std::filesystem::exists(folder / out / "cache.lyr"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder / out)) {
      const std::string name = e.path().filename().string();
      // The claim and lock files must be gone once the command has ended.
      EXPECT_EQ(name.find(".claim"), std::string::npos) << e.path();
      EXPECT_EQ(name.rfind("lock", 0), std::string::npos) << e.path();
    }
  }
  // A prefixed form whose file is missing, or not of its kind, fails and
  // leaves no file behind.
  std::ofstream(folder / "notes.txt") << "not a feature file\n";
  const struct {
    const char* data;
    const char* says;
  } refused[] = {{"vector:missing.shp", "missing.shp: cannot open the file"},
                 {"vector:notes.txt", "opening the data failed"},
                 {"elevation:missing.tif", "missing.tif: cannot open the file"}};
  for (const auto& r : refused) {
    const auto [status, output] = Run(std::string("--out bad ") + r.data);
    EXPECT_EQ(status, 1) << r.data;
    EXPECT_NE(output.find(r.says), std::string::npos) << output;
    // Unlike the plain raster case, the output folder may exist after these failures, but it must
    // be empty. All three share the name "bad", so something left by an earlier one would show up
    // in a later one too.
    if (std::filesystem::exists(folder / "bad")) {
      EXPECT_TRUE(std::filesystem::is_empty(folder / "bad")) << r.data;
    }
  }
}

// A small world raster (1024 x 512; tile levels above 0 come through the
// rasterization level), made once by gdal_translate.
std::filesystem::path SmallEarth() {
  // The file is kept in the common temporary folder and used again by later tests and runs.
  const std::filesystem::path tif = std::filesystem::temp_directory_path() / "nimbrel-cache-command-earth.tif";
  if (!std::filesystem::exists(tif)) {
    // Each process writes its own copy and renames it into place (test
    // programs run in parallel).
    const std::string made = tif.string() + "." + std::to_string(getpid());
    // The move happens only if the conversion succeeded, so a broken file is never published.
    // Source and target are in one folder, which makes the move a plain rename.
    const std::string command = "gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -180 90 180 -90 -outsize 1024 512 "
                                "/usr/share/xplanet/images/earth.jpg '" + made + "' && mv '" + made + "' '" + tif.string() + "'";
    // An empty path tells the calling test to skip.
    if (std::system(command.c_str()) != 0) return {};
  }
  return tif;
}

// Maps each tile's path below the root to its bytes, so comparing two maps compares two caches by
// name and content. Paths are relative, which lets caches in different folders be equal. A missing
// root gives an empty map, so a test can poll before the command has made it.
std::map<std::string, std::string> TileFiles(const std::filesystem::path& root, bool* stray = nullptr) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root)) return files;
  // The folder may be written while it is walked (a command still runs):
  // entries that go meanwhile are passed over, never a failure.
  std::error_code walkError;
  for (auto it = std::filesystem::recursive_directory_iterator(root, walkError);
       !walkError && it != std::filesystem::recursive_directory_iterator(); it.increment(walkError)) {
    const auto& e = *it;
    const std::string name = e.path().lexically_relative(root).string();
    std::error_code statError;
    const bool regular = e.is_regular_file(statError);
    // Only regular files whose relative path starts with T are collected. Lock names start
    // otherwise, so they are looked for in this branch, while claims are looked for among the
    // tiles below.
    if (!regular || name.rfind("T", 0) != 0) {
      if (stray && regular && name.rfind("lock", 0) == 0) *stray = true;
      continue;
    }
    if (stray && name.find(".claim") != std::string::npos) *stray = true;
    std::ifstream in(e.path(), std::ios::binary);
    files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Starts `nimbrel cache ARGS` in the fixture's folder; its process id.
pid_t Start(const std::filesystem::path& folder, const std::vector<std::string>& args, const std::string& log) {
  // The parent gets the id at once and must call Wait for it. Everything up to execv happens in
  // the child, so its folder and environment changes do not touch the test program.
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // program. The codes 126 and 127 mark a failed start apart from the command's own results.
    if (chdir(folder.c_str()) != 0) _exit(126);
    // The log name must be absolute, as the folder has just changed. Standard output is then made
    // a copy of the reopened standard error, so both share one file position and do not overwrite
    // each other.
    FILE* out = std::freopen(log.c_str(), "w", stderr);
    (void)out;
    dup2(2, 1);
    std::vector<std::string> all = {NIMBREL_PROGRAM_PATH, "cache"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> v;
    // The pointers refer to the strings inside the vector, so it must be complete by now: adding
    // to it later could move them. execv needs the closing null.
    for (std::string& a : all) v.push_back(a.data());
    v.push_back(nullptr);
    setenv("NIMBREL_REGISTRY_DIR", (folder / "registry").c_str(), 1);
    execv(NIMBREL_PROGRAM_PATH, v.data());
    // Reached only when execv failed, since on success it does not return.
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as 128 plus the signal number, as shells do, so SIGKILL gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CacheFixture, ACacheSurvivesKillsInterruptsAndASecondCommand) {
  const std::filesystem::path tif = SmallEarth();
  if (tif.empty()) GTEST_SKIP() << "the world image is missing";
  const std::vector<std::string> base = {"--levels", "0-2", "--tiles-per-call", "2", tif.string()};
  auto with = [&](const std::string& dir) {
    std::vector<std::string> a = {"--out", dir};
    a.insert(a.end(), base.begin(), base.end());
    return a;
  };
  // One run without interruption: 126 tiles, plain progress lines.
  ASSERT_EQ(Wait(Start(folder, with("whole"), (folder / "whole.log").string())), 0);
  const std::string log = Slurp(folder / "whole.log");
  EXPECT_NE(log.find("whole: 126 tiles at levels 0-2 (126 written, 0 already there)"), std::string::npos) << log;
  EXPECT_NE(log.find("cache: 126/126 tiles (100%)"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(folder / "whole" / "voz.xml"));
  EXPECT_TRUE(std::filesystem::exists(folder / "whole" / "cache.lyr"));
  // This cache, 6 * (1 + 4 + 16) = 126 tiles, is the reference: each later run must produce the
  // same names and the same bytes.
  const auto whole = TileFiles(folder / "whole");
  ASSERT_EQ(whole.size(), 126u);

  // Killed with SIGKILL after a few tiles, then run again.
  const pid_t killed = Start(folder, with("killed"), (folder / "killed.log").string());
  // Waits for at least five tiles, but for no more than 2000 pauses of 5 ms, about 10 seconds, so
  // a command that is stuck does not hang the test.
  for (int i = 0; i < 2000 && TileFiles(folder / "killed").size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The child has not been waited for yet, so its id still belongs to it even if it has already
  // ended.
  kill(killed, SIGKILL);
  // A command that finished before the signal would give 0 here, so this proves that the run
  // really was cut short.
  EXPECT_EQ(Wait(killed), 128 + SIGKILL);
  EXPECT_LT(TileFiles(folder / "killed").size(), 126u);
  ASSERT_EQ(Wait(Start(folder, with("killed"), (folder / "killed.log").string())), 0);
  bool stray = false;
  // The second run must fill in what is missing, and it must also clear or replace whatever the
  // killed process left behind.
  EXPECT_EQ(TileFiles(folder / "killed", &stray), whole);
  EXPECT_FALSE(stray);

  // SIGINT stops after a tile with the position saved; a rerun completes.
  const pid_t stopped = Start(folder, with("stopped"), (folder / "stopped.log").string());
  for (int i = 0; i < 2000 && TileFiles(folder / "stopped").size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(stopped, SIGINT);
  const int status = Wait(stopped);
  // 130 is 128 plus 2, the number of SIGINT. Wait would give the same value for a plain death by
  // that signal, so the log line and the saved position are what show an orderly stop.
  if (status == 130) {
    EXPECT_NE(Slurp(folder / "stopped.log").find("stopped: stopped after"), std::string::npos);
    EXPECT_NE(Slurp(folder / "stopped" / ".nimbrel-cache-state").find("position "), std::string::npos);
  } else {
    EXPECT_EQ(status, 0);  // it had finished before the signal came
  }
  ASSERT_EQ(Wait(Start(folder, with("stopped"), (folder / "stopped.log").string())), 0);
  EXPECT_EQ(TileFiles(folder / "stopped"), whole);

  // Two commands at once on one folder, and one with worker processes.
  const pid_t first = Start(folder, with("shared"), (folder / "shared1.log").string());
  const pid_t second = Start(folder, with("shared"), (folder / "shared2.log").string());
  // Both commands must succeed although they compete for the same tiles, and their logs are shown
  // if one does not.
  EXPECT_EQ(Wait(first), 0) << Slurp(folder / "shared1.log");
  EXPECT_EQ(Wait(second), 0) << Slurp(folder / "shared2.log");
  stray = false;
  EXPECT_EQ(TileFiles(folder / "shared", &stray), whole);
  EXPECT_FALSE(stray);
  std::vector<std::string> jobs = with("jobs");
  jobs.insert(jobs.begin(), {"--jobs", "3"});
  ASSERT_EQ(Wait(Start(folder, jobs, (folder / "jobs.log").string())), 0);
  EXPECT_EQ(TileFiles(folder / "jobs"), whole);

  // Other arguments on the same folder are refused without --restart.
  const auto [refused, text] = Run("--out whole --levels 0-1 '" + tif.string() + "'");
  EXPECT_EQ(refused, 1);
  EXPECT_NE(text.find("--restart"), std::string::npos);
}

TEST_F(CacheFixture, TheBarOnATerminal) {
  const std::filesystem::path tif = SmallEarth();
  if (tif.empty()) GTEST_SKIP() << "the world image is missing";
  // The progress bar needs a terminal, which a pipe is not, so this script runs the command on a
  // pseudo-terminal and passes on what it printed. On Linux, reading fails with an error once the
  // other side has closed, so that exception is the normal end of output. The child is waited for
  // only after that, and its exit status becomes the script's.
  const std::string script = std::string("import os, pty, sys\n") +
                             "pid, fd = pty.fork()\n"
                             "if pid == 0:\n"
                             "    os.chdir(sys.argv[2])\n"
                             "    os.execv(sys.argv[1], [sys.argv[1], 'cache', '--out', 'bar', '--levels', '0-1', sys.argv[3]])\n"
                             "out = b''\n"
                             "while True:\n"
                             "    try:\n"
                             "        d = os.read(fd, 4096)\n"
                             "    except OSError:\n"
                             "        break\n"
                             "    if not d:\n"
                             "        break\n"
                             "    out += d\n"
                             "_, st = os.waitpid(pid, 0)\n"
                             "sys.stdout.write(out.decode('utf-8', 'replace'))\n"
                             "sys.exit(os.WEXITSTATUS(st))\n";
  std::ofstream(folder / "bar_terminal.py") << script;
  std::string output;
  // The order must match the script's use of its arguments: the program, the folder to run in,
  // then the raster.
  FILE* pipe = popen(("python3 '" + (folder / "bar_terminal.py").string() + "' '" + NIMBREL_PROGRAM_PATH + "' '" +
                      folder.string() + "' '" + tif.string() + "'")
                         .c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0) << output;
  // The carriage return puts the bar back at the start of its line for each update. Levels 0 and 1
  // make 30 tiles.
  EXPECT_NE(output.find("\r[##########] 100%  30/30 tiles"), std::string::npos) << output;
  // The plain "cache: " progress lines belong to output that goes to a file, as in the log of the
  // "whole" run, and must not mix with the bar.
  EXPECT_EQ(output.find("cache: "), std::string::npos) << output;
}

}  // namespace
