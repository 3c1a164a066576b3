/*
 * Runs the tile loader with real worker threads against a scripted reader and checks the tile
 * files, node marks and redraw flag that result. A test registers a TestReader, the workers load
 * their own copies of it through the persistence stream, and queued requests then reach ReadTile
 * on those copies, which answer from the global g_script. The loader borrows the fixture's render
 * lock and redraw flag, so it must be gone before they are. A rise in g_script.calls shows that a
 * read has begun, not that its tile is written, so a test needs Drain or another wait before it
 * looks at results.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "PersistableStub.h"
#include "layers/IGlobeTileReader.h"
#include "datasources/TileLoader.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/com/SafeArray.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Sync.h"

namespace fs = std::filesystem;

// GDAL's own mutexes are taken in varying order inside the library (its
// data set and driver locks); ThreadSanitizer reports that as a possible
// deadlock on a single thread. Nothing of ours is involved.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }

namespace {

constexpr CLSID kReaderClass = MakeGuid("5B0E64A1-3C55-4E0B-9D7C-2A1F7D0C9E11");
// SetUpTestSuite registers the first class alone, so a reader saved under this id cannot be
// created again from its stream.
constexpr CLSID kUnregisteredClass = MakeGuid("5B0E64A1-3C55-4E0B-9D7C-2A1F7D0C9E12");

// What the test readers answer; shared by every clone.
struct ReaderScript {
  std::atomic<int> calls{0};
  std::atomic<bool> noArray{false};
  // The reply and the two handles have no lock of their own. They may change while no read is
  // running, as before the first request or after Drain.
  std::vector<uint8_t> reply;  // set before the loader runs
  HANDLE gate = nullptr;       // when set, ReadTile waits for it
  HANDLE entered = nullptr;    // set when ReadTile is entered
};
ReaderScript g_script;
// SetUp does not reset these two, so the maximum also covers the loads of earlier tests in the
// same process.
std::atomic<int> g_loading{0}, g_maxLoading{0};

// Persisted state: a mode word. Mode 1 saves a short record (its load
// fails), mode 2 saves under a class id nobody registered.
class TestReader final : public PersistableStub<TestReader, IGlobeTileReader> {
 public:
  explicit TestReader(uint32_t mode = 0) : PersistableStub(mode == 2 ? kUnregisteredClass : kReaderClass), mode_(mode) {}
  HRESULT putref_TileSource(IUnknown*, uint32_t, uint32_t) override { return S_OK; }
  // Counts and signals on entry, before it blocks on the gate, so a test can know that a read is
  // under way while its tile is held back. On success the array passes to the caller through the
  // VARIANT; with noArray set the VARIANT stays as it came.
  HRESULT ReadTile(uint32_t, uint32_t, int32_t, uint32_t, VARIANT* tile) override {
    ++g_script.calls;
    if (g_script.entered) SetEvent(g_script.entered);
    if (g_script.gate) WaitForSingleObject(g_script.gate, 20000);
    if (g_script.noArray) return E_FAIL;
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(g_script.reply.size()));
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    // An empty vector may give a null pointer, which memcpy does not allow even for 0 bytes.
    if (!g_script.reply.empty()) std::memcpy(data, g_script.reply.data(), g_script.reply.size());
    SafeArrayUnaccessData(a);
    tile->vt = VT_ARRAY | VT_UI1;
    tile->parray = a;
    return S_OK;
  }
  HRESULT get_Param1(uint32_t* v) override { return v ? (*v = 0, S_OK) : E_POINTER; }
  HRESULT get_Param2(uint32_t* v) override { return v ? (*v = 0, S_OK) : E_POINTER; }
  HRESULT Load(IStream* s) override {
    // Loads of reader copies never overlap (the serialise semaphore).
    const int now = ++g_loading;
    int seen = g_maxLoading.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored maximum is at least now. The sleep after it stretches the load, so that a second
    // one running beside it would be counted.
    while (now > seen && !g_maxLoading.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --g_loading;
    return PlinStreamRead(s, &mode_);
  }
  HRESULT Save(IStream* s, BOOL) override {
    // Load reads a four-byte mode word, so this single byte makes it run out of data.
    if (mode_ == 1) return PlinStreamWrite(s, static_cast<uint8_t>(1));  // cut short
    return PlinStreamWrite(s, mode_);
  }

 private:
  uint32_t mode_;
};

// Polls every 2 ms. The condition is tested before the clock, so one that already holds succeeds
// whatever the limit; false means it did not hold by the deadline.
bool WaitUntil(const std::function<bool()>& condition, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct LoaderTest : ::testing::Test {
  CRITICAL_SECTION renderLock;
  std::atomic<uint8_t> redraw{0};
  std::unique_ptr<MultithreadedGlobeTileLoader> loader;
  fs::path folder;

  static void SetUpTestSuite() {
    TestReader::Register(kReaderClass, [] { return new TestReader(); });
  }
  void SetUp() override {
    InitializeCriticalSection(&renderLock);
    g_script.calls = 0;
    g_script.noArray = false;
    g_script.reply.assign(16, 0xAB);
    g_script.gate = nullptr;
    g_script.entered = nullptr;
    // The folder carries the test's name and is emptied first, so files of an earlier run cannot
    // pass for new ones.
    folder = fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "loader" /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The loader holds pointers to renderLock and redraw, so it goes before the lock is deleted.
    loader.reset();
    DeleteCriticalSection(&renderLock);
  }
  // A started loader is still paused; the first Resume sets the run event and lets the workers
  // take requests. A failing ASSERT here ends Make, not the test that called it.
  void Make(int workers) {
    loader = std::make_unique<MultithreadedGlobeTileLoader>(&renderLock, &redraw, workers);
    ASSERT_TRUE(loader->Start());
    loader->Resume();
  }
  int32_t Register(uint64_t key, uint32_t mode = 0) {
    auto* reader = new TestReader(mode);
    const int32_t id = loader->RegisterSource(reader, key);
    // The test gives up its own reference at once, so whatever the loader needs later must rest on
    // a reference of its own.
    reader->Release();
    return id;
  }
  // The tile address matches the defaults of TilePath; a test that changes one must change the
  // other. Data type 0 is a texture and 1 an elevation tile.
  TileLoadRequest Request(Tile* node, int32_t id, int compression = 0, int version = 5, int dataType = 0) {
    TileLoadRequest r;
    r.tileNode = node;
    r.compressionType = compression;
    r.version = version;
    r.dataType = dataType;
    r.sourceId = id;
    r.face = 2;
    r.level = 3;
    r.row = 0x1a;
    r.column = 0x2b;
    EXPECT_TRUE(r.SetDataPath(folder.u16string()));
    return r;
  }
  // The level has two decimal digits, row and column have eight hex digits: the defaults give
  // T2/L03/R0000001a/C0000002b.
  fs::path TilePath(int face = 2, int level = 3, int row = 0x1a, int col = 0x2b) const {
    char name[64];
    std::snprintf(name, sizeof name, "T%d/L%02d/R%08x/C%08x", face, level, row, col);
    return folder / name;
  }
  // Parks every worker: whatever they were doing is finished.
  void Drain() {
    // Pause returns when the tiles in hand are done, not when the queue is empty, so a request
    // must have been taken before this proves anything about it.
    loader->Pause();
    loader->Resume();
  }
};

// A node owned by something, as the engine's nodes are.
struct Owner : TileOwner {
  void SetNodeQueued(Tile*, bool) override {}
  void SetNodeLoaded(Tile*, bool) override {}
};

TEST_F(LoaderTest, EachWorkerLoadsItsOwnCloneOnce) {
  Make(3);
  EXPECT_EQ(loader->FindSourceId(0x1234), -1);
  const int32_t id = Register(0x1234);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(loader->FindSourceId(0x1234), 0);
  EXPECT_EQ(Register(0x5678), 1);
  ASSERT_TRUE(WaitUntil([&] { return loader->GetLoadCountForTests() == 6; }));
  for (int w = 0; w < 3; ++w) EXPECT_EQ(loader->GetCloneCountForTests(w), 2);
  EXPECT_EQ(g_maxLoading.load(), 1) << "one worker at a time loads a copy";
  // Keys that differ only above the low bytes land in other chains; both found.
  for (uint64_t k = 0; k < 40; ++k) Register(0x100000000ull * k + 7);
  // Ids go up by one per source, and 0 and 1 are taken, so k = 3 with key 0x300000007 gets id 5.
  for (uint64_t k = 0; k < 40; ++k) EXPECT_EQ(loader->FindSourceId(0x100000000ull * k + 7), int32_t(k + 2));
}

// written tells whether a tile file is expected at all, and file holds its exact bytes; in a case
// without a file it stays empty.
struct LeadCase {
  const char* name;
  int compression, version, dataType;
  std::vector<uint8_t> reply;
  bool written;
  std::vector<uint8_t> file;
};

TEST_F(LoaderTest, RepliesBecomeTileFilesByTheLeadWordRule) {
  const std::vector<uint8_t> payload16(16, 0xAB);
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Compression 9 with version 5 expects a four-byte lead word, so replies of 0, 1 or 3 bytes give
  // no file. The word is kept as sent unless exactly four payload bytes follow it in a texture:
  // there 9 becomes 4. With compression 0 or 10, or version 4, the reply is written byte for byte.
  const std::vector<LeadCase> cases = {
      {"v5 lead word kept", 9, 5, 0, cat({7, 0, 0, 0}, payload16), true, cat({7, 0, 0, 0}, payload16)},
      {"v4 no lead word", 9, 4, 0, cat({7, 0, 0, 0}, payload16), true, cat({7, 0, 0, 0}, payload16)},
      {"4-byte texture payload gets 4", 9, 5, 0, {9, 0, 0, 0, 1, 2, 3, 4}, true, {4, 0, 0, 0, 1, 2, 3, 4}},
      {"4-byte elevation payload keeps its word", 9, 5, 1, {9, 0, 0, 0, 1, 2, 3, 4}, true, {9, 0, 0, 0, 1, 2, 3, 4}},
      {"only a lead word", 9, 5, 0, {6, 0, 0, 0}, true, {6, 0, 0, 0}},
      {"0 bytes", 9, 5, 0, {}, false, {}},
      {"1 byte", 9, 5, 0, {1}, false, {}},
      {"3 bytes", 9, 5, 0, {1, 2, 3}, false, {}},
      {"raw compression", 0, 5, 0, {1, 2, 3}, true, {1, 2, 3}},
      {"lossy compression", 10, 7, 0, payload16, true, payload16},
  };
  Make(2);
  const int32_t id = Register(42);
  Owner owner;
  for (const LeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    g_script.reply = c.reply;
    redraw = 0;
    // The request carries a raw pointer to this node, so the worker must be done with it before
    // the case ends; Drain below sees to that.
    Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
    node.SetQueued(true);
    const int before = g_script.calls;
    ASSERT_TRUE(loader->QueueRequest(Request(&node, id, c.compression, c.version, c.dataType)));
    ASSERT_TRUE(WaitUntil([&] { return g_script.calls > before; }));
    Drain();
    EXPECT_EQ(fs::exists(TilePath()), c.written);
    EXPECT_EQ(node.IsLoaded(), c.written);
    EXPECT_EQ(redraw.load(), c.written ? 1 : 0);
    if (c.written) {
      EXPECT_EQ(ReadAll(TilePath()), c.file);
    }
    if (fs::exists(TilePath().parent_path())) {
      EXPECT_EQ(std::distance(fs::directory_iterator(TilePath().parent_path()), fs::directory_iterator()),
                c.written ? 1 : 0)
          << "no temporary file left";
    }
  }
}

TEST_F(LoaderTest, RequestsThatCannotBeWrittenWriteNothing) {
  Make(1);
  const int32_t id = Register(1);
  Owner owner;
  Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
  // A path that does not fit the record is not queued (a cut path would
  // name another folder).
  TileLoadRequest tooLong = Request(&node, id);
  EXPECT_FALSE(tooLong.SetDataPath(std::u16string(1024, u'a')));
  EXPECT_TRUE(tooLong.SetDataPath(std::u16string(1023, u'a')));
  TileLoadRequest unterminated = Request(&node, id);
  std::fill(std::begin(unterminated.dataPath), std::end(unterminated.dataPath), u'b');
  EXPECT_FALSE(loader->QueueRequest(unterminated));
  TileLoadRequest negative = Request(&node, -1);
  EXPECT_FALSE(loader->QueueRequest(negative));

  // A one-character data path, and a reader that gives no array.
  TileLoadRequest shortPath = Request(&node, id);
  shortPath.SetDataPath(u"x");
  ASSERT_TRUE(loader->QueueRequest(shortPath));
  ASSERT_TRUE(WaitUntil([&] { return g_script.calls == 1; }));
  // The first read may still be running when this is set. That does not matter, as neither request
  // may leave a file or a mark.
  g_script.noArray = true;
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  ASSERT_TRUE(WaitUntil([&] { return g_script.calls == 2; }));
  Drain();
  EXPECT_FALSE(fs::exists(folder / "T2"));
  EXPECT_FALSE(node.IsLoaded());
  EXPECT_EQ(redraw.load(), 0);
}

TEST_F(LoaderTest, AFullDiskLeavesNoTileAndNoLoadedMark) {
  Make(1);
  const int32_t id = Register(1);
  Owner owner;
  Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
  g_script.reply.assign(64 * 1024, 0x5A);
  // The folder exists beforehand so that is_empty has something to examine; on a missing path it
  // throws.
  fs::create_directories(TilePath().parent_path());
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored the write fails with an error instead, and 64 KiB against a limit of 1024 bytes is
  // sure to get there.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  // The result is kept and asserted after the limit and the handler are restored, because a failed
  // ASSERT leaves the test at once and both settings belong to the whole process.
  const bool called = WaitUntil([&] { return g_script.calls == 1; });
  Drain();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  ASSERT_TRUE(called);
  EXPECT_TRUE(fs::is_empty(TilePath().parent_path())) << "neither the tile nor a partial file";
  EXPECT_FALSE(node.IsLoaded());
  EXPECT_EQ(redraw.load(), 0);
}

TEST_F(LoaderTest, CancelWhileWorkersProduce) {
  Make(4);
  const int32_t id = Register(1);
  // The workers hold their tiles in production until the queue is
  // cancelled, so the cancel meets a full queue however fast they run.
  g_script.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Owner owner;
  std::vector<std::unique_ptr<Tile>> nodes;
  for (int i = 0; i < 200; ++i) {
    nodes.push_back(std::make_unique<Tile>(nullptr, &owner, 2, 3, 0x1a, i));
    nodes.back()->SetQueued(true);
    TileLoadRequest r = Request(nodes.back().get(), id);
    r.column = i;
    ASSERT_TRUE(loader->QueueRequest(r));
  }
  // All four workers now stand at the gate with one tile each, which leaves 196 requests in the
  // queue for the cancel.
  ASSERT_TRUE(WaitUntil([&] { return g_script.calls > 3; }));
  loader->CancelPendingRequests();
  EXPECT_EQ(loader->GetQueueLength(), 0);
  SetEvent(g_script.gate);
  Drain();
  for (auto& node : nodes) {
    EXPECT_TRUE(node->IsLoaded() || !node->IsQueued()) << "every node is either loaded or free to ask again";
  }
  EXPECT_LE(g_script.calls.load(), 4) << "only the tiles in production were read";
  // Nothing queued since: nothing to do, nothing locked.
  EnterCriticalSection(&renderLock);
  // The cancel runs on a second thread because a critical section lets its owner enter again. If
  // it took the render lock with nothing outstanding, join would never return.
  std::thread other([&] { loader->CancelPendingRequests(); });
  other.join();
  LeaveCriticalSection(&renderLock);
  CloseHandle(g_script.gate);
  g_script.gate = nullptr;
}

TEST_F(LoaderTest, MoreRequestsThanTheWorkSemaphoreHoldsStillDrain) {
  Make(2);
  const int32_t id = Register(1);
  ASSERT_TRUE(WaitUntil([&] { return loader->GetLoadCountForTests() == 2; }));
  loader->Pause();
  Owner owner;
  std::vector<std::unique_ptr<Tile>> nodes;
  g_script.reply.assign(8, 1);
  for (int i = 0; i < 700; ++i) {
    nodes.push_back(std::make_unique<Tile>(nullptr, &owner, 2, 3, 0x1a, i));
    TileLoadRequest r = Request(nodes.back().get(), id, 0);
    r.column = i;
    ASSERT_TRUE(loader->QueueRequest(r));
  }
  EXPECT_EQ(loader->GetQueueLength(), 700) << "past the semaphore's 500 units";
  loader->Resume();
  // The last 200 requests had no semaphore unit of their own, so workers that took one request per
  // unit would leave them behind.
  ASSERT_TRUE(WaitUntil([&] { return g_script.calls.load() == 700; }, 60000));
  Drain();
  EXPECT_EQ(loader->GetQueueLength(), 0);
}

TEST_F(LoaderTest, PauseWaitsForBusyWorkers) {
  Make(3);
  const int32_t id = Register(1);
  ASSERT_TRUE(WaitUntil([&] { return loader->GetLoadCountForTests() == 3; }));
  g_script.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_script.entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Owner owner;
  Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  ASSERT_EQ(WaitForSingleObject(g_script.entered, 20000), WAIT_OBJECT_0);
  std::atomic<bool> paused{false};
  // Pause blocks its caller, so it runs on a thread of its own while this one opens the gate.
  std::thread pauser([&] {
    loader->Pause();
    paused = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(paused.load()) << "a worker is still producing";
  SetEvent(g_script.gate);
  pauser.join();
  EXPECT_TRUE(node.IsLoaded()) << "the tile in production was finished before the pause returned";
  EXPECT_EQ(WaitForSingleObject(loader->GetBarrierEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_TIMEOUT);
  // Nested: the inner resume keeps the workers parked.
  loader->Pause();
  loader->Resume();
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_TIMEOUT);
  loader->Resume();
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_OBJECT_0);
  CloseHandle(g_script.gate);
  CloseHandle(g_script.entered);
  g_script.gate = g_script.entered = nullptr;
}

TEST_F(LoaderTest, UnregisterDropsClonesAndQueuedRequests) {
  Make(2);
  const int32_t id = Register(77);
  ASSERT_TRUE(WaitUntil([&] { return loader->GetLoadCountForTests() == 2; }));
  loader->Pause();
  Owner owner;
  Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
  node.SetQueued(true);
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  // Called while the workers are parked, so the queue and the node's mark are cleared by the call
  // itself and not by a worker.
  loader->UnregisterSource(77);
  EXPECT_EQ(loader->FindSourceId(77), -1);
  EXPECT_EQ(loader->GetQueueLength(), 0);
  EXPECT_FALSE(node.IsQueued());
  loader->Resume();
  ASSERT_TRUE(WaitUntil([&] { return loader->GetCloneCountForTests(0) == 0 && loader->GetCloneCountForTests(1) == 0; }));
  // A request for an id nobody holds is dropped, not cycled.
  node.SetQueued(true);
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  ASSERT_TRUE(WaitUntil([&] {
    EnterCriticalSection(&renderLock);  // the workers change nodes under it
    const bool queued = node.IsQueued();
    LeaveCriticalSection(&renderLock);
    return loader->GetQueueLength() == 0 && !queued;
  }));
  EXPECT_EQ(g_script.calls.load(), 0);
}

TEST_F(LoaderTest, ReadersThatDoNotLoadLeaveNoCloneAndTheRequestWaitsForACancel) {
  Make(2);
  for (uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    const int loadsBefore = loader->GetLoadCountForTests();
    const int32_t id = Register(100 + mode, mode);
    ASSERT_GE(id, 0);
    // A failed load is counted too, one per worker, so two more mean that both have tried.
    ASSERT_TRUE(WaitUntil([&] { return loader->GetLoadCountForTests() == loadsBefore + 2; }));
    EXPECT_EQ(loader->GetCloneCountForTests(0), 0);
    Owner owner;
    Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
    node.SetQueued(true);
    ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
    // With no copy to read from, the workers take the request and put it back; the sleep gives
    // them time to do so.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(loader->GetQueueLength(), 1) << "requeued while the layer is registered";
    loader->CancelPendingRequests();
    EXPECT_EQ(loader->GetQueueLength(), 0) << "the requeue marked requests outstanding";
    EXPECT_FALSE(node.IsQueued());
    Drain();
  }
  EXPECT_EQ(g_script.calls.load(), 0);
}

TEST_F(LoaderTest, ShutdownWithWorkersBlockedOnTheRunEvent) {
  loader = std::make_unique<MultithreadedGlobeTileLoader>(&renderLock, &redraw, 3);
  ASSERT_TRUE(loader->Start());  // never resumed: the run event is clear
  const int32_t id = Register(5);
  ASSERT_GE(id, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loader->Shutdown(), 0);
  // Shutdown has to wake the workers parked on the run event; it cannot wait for a Resume that
  // never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(loader->Shutdown(), 0);
  TileLoadRequest r = Request(nullptr, id);
  EXPECT_FALSE(loader->QueueRequest(r)) << "nothing is queued after shutdown";
  loader->Pause();  // a shut-down loader only sets its run event
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_OBJECT_0);
  loader->Resume();
}

TEST_F(LoaderTest, StoppingWritesNothingAndPausesOnlyResume) {
  Make(1);
  const int32_t id = Register(1);
  loader->SetStopping();
  Owner owner;
  Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  ASSERT_TRUE(WaitUntil([&] { return g_script.calls == 1; }));
  loader->Pause();
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_OBJECT_0);
  loader->Resume();
  // Pause does not park the workers of a stopping loader, so Drain would prove nothing here. The
  // sleep gives the worker time to write, if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(fs::exists(folder / "T2"));
  EXPECT_FALSE(node.IsLoaded());
}

TEST_F(LoaderTest, RebindMovesTheLockAndTheFlag) {
  Make(2);
  const int32_t id = Register(1);
  CRITICAL_SECTION other;
  InitializeCriticalSection(&other);
  std::atomic<uint8_t> otherFlag{0};
  loader->Rebind(&other, &otherFlag);
  EXPECT_EQ(loader->GetRenderLock(), &other);
  EXPECT_EQ(loader->GetRedrawFlag(), &otherFlag);
  Owner owner;
  Tile node(nullptr, &owner, 2, 3, 0x1a, 0x2b);
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  ASSERT_TRUE(WaitUntil([&] { return otherFlag.load() == 1; }));
  EXPECT_EQ(redraw.load(), 0);
  loader->Rebind(nullptr, nullptr);
  // Removes the first tile, so the file awaited below comes from the second request, which has to
  // be written without a lock or a flag.
  fs::remove_all(folder);
  ASSERT_TRUE(loader->QueueRequest(Request(&node, id)));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(TilePath()); }));
  // The loader goes here and not in TearDown, because the node and its owner end with this test.
  loader.reset();
  DeleteCriticalSection(&other);
}

TEST_F(LoaderTest, AWorkerStartFailureIsReported) {
  MultithreadedGlobeTileLoader::FailWorkerStartAfterForTests(2);
  loader = std::make_unique<MultithreadedGlobeTileLoader>(&renderLock, &redraw, 4);
  EXPECT_FALSE(loader->Start());
  // Shutdown, and later the destructor, run on a loader with fewer workers than the four asked
  // for.
  loader->Shutdown();
}

TEST(LoaderWait, TimesOutWithWaitTimeout) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The result is the index of the signalled handle, 0 for the single one given here, or
  // WAIT_TIMEOUT when the time runs out.
  EXPECT_EQ(WaitForHandlesPumping(1, &e, 10, false), static_cast<int>(WAIT_TIMEOUT));
  SetEvent(e);
  EXPECT_EQ(WaitForHandlesPumping(1, &e, 10, false), 0);
  CloseHandle(e);
}

}  // namespace
