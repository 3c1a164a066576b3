// Clones on eight threads appending into one package.
#include <fstream>
#include <thread>

#include "WriterTestSupport.h"

namespace writertest {
namespace {

TEST(CloneThreads, EightClonesAppendIntoOnePackage) {
  auto folder = ScratchFolder("clones");
  const auto path = folder / "clones.slpk";
  auto package = i3slib::utl::Slpk_writer::create(path.string());
  ASSERT_TRUE(package);
  i3s::i3s2Spk writer;
  writer.Init(W(path).c_str(), package, false);
  constexpr int kThreads = 8, kNodes = 50;
  // Each thread gets its own clone, and the null fill lets Clone() set every pointer in place.
  std::vector<MLT::MLT_DataReadWriter*> clones(kThreads, nullptr);
  for (auto*& c : clones) ASSERT_EQ(writer.Clone(&c), S_OK);
  std::vector<std::thread> threads;
  // One counter for each thread: a thread touches only failures[t], so no lock is needed, and the
  // checks run later on the main thread.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The params live inside the thread because resourceFlags changes before each write; sharing
      // one object would let threads switch each other's flags.
      MLT::MLT_DataReadWriterParams params;
      clones[t]->SetParams(&params);
      for (int n = 0; n < kNodes; ++n) {
        // Ids do not overlap between threads: thread 3 at n = 7 writes node 157, and all eight
        // together cover 0 to 399, the range the script walks.
        const std::u16string id = W(std::to_string(t * kNodes + n));
        const std::string doc = "{\"id\":\"" + std::to_string(t * kNodes + n) + "\"}";
        uint64_t written = 0;
        params.resourceFlags = 0x000C;
        if (clones[t]->WriteNodeResource(id.c_str(), reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), nullptr, &written, false) != S_OK)
          ++failures[t];
        params.resourceFlags = 0x0001;
        if (clones[t]->WriteNodeResource(id.c_str(), reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), nullptr, &written, false) != S_OK)
          ++failures[t];
      }
    });
  }
  // The threads use the clones and counters by reference, so all must have ended before either is
  // deleted or read.
  for (auto& th : threads) th.join();
  for (auto* c : clones) delete c;
  for (int f : failures) EXPECT_EQ(f, 0);
  ASSERT_TRUE(package->finish());
  // Zip allows two entries of one name, so the script compares the list with its set; entries
  // beyond the wanted ones are allowed.
  const std::string check = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
assert len(names) == len(set(names))
want = set()
for i in range(int(sys.argv[2])):
    want.add("nodes/%d/3dNodeIndexDocument.json.gz" % i)
    want.add("nodes/%d/geometries/0.bin.gz" % i)
assert want <= set(names), sorted(want - set(names))[:5]
print(len(names))
)PY";
  // The temporary stream closes at the end of the statement, so the script is on disk before
  // Python starts.
  std::ofstream(folder / "check.py") << check;
  const std::string command = "python3 '" + (folder / "check.py").string() + "' '" + path.string() + "' " +
                              std::to_string(kThreads * kNodes) + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[4096] = {};
  const size_t got = fread(out, 1, sizeof out - 1, p);
  out[got] = 0;
  EXPECT_EQ(pclose(p), 0) << out;
}

}  // namespace
}  // namespace writertest
