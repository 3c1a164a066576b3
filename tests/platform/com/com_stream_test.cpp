/*
 * Exercises an in-memory IStream through its COM calls: seeking, reading, writing, resizing,
 * cloning, copying and reference counting. Streams come from CreateMemoryStream or
 * CreateStreamOnHGlobal, and the tests judge them by return codes, by the position that SeekTo
 * reports and by the whole contents that BytesOf fetches. A clone shares the bytes of its source
 * but keeps its own position and its own reference, so a test that holds both releases both.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/MemoryStream.h"

namespace {

using nimbrel::com::CreateMemoryStream;
using nimbrel::com::GetMemoryStreamBytes;

// Fetches the whole contents whatever the seek position is: ReadAndWrite calls it with the
// position at the end and still gets all nine bytes.
std::vector<uint8_t> BytesOf(IStream* s) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(GetMemoryStreamBytes(s, bytes), S_OK);
  return bytes;
}

HRESULT SeekTo(IStream* s, int64_t move, DWORD origin, uint64_t* position) {
  LARGE_INTEGER li;
  li.QuadPart = move;
  ULARGE_INTEGER at;
  // A marker that no row of the table expects, so a successful Seek that left the output unset
  // would fail the comparison.
  at.QuadPart = 0xDEAD;
  HRESULT hr = s->Seek(li, origin, &at);
  if (position) *position = at.QuadPart;
  return hr;
}

TEST(ComStream, SeekTable) {
  IStream* s = CreateMemoryStream("0123456789", 10);
  const struct {
    int64_t move;
    DWORD origin;
    HRESULT expected;
    uint64_t position;  // after the call
  } kSeeks[] = {
      {4, STREAM_SEEK_SET, S_OK, 4},
      {2, STREAM_SEEK_CUR, S_OK, 6},
      {-6, STREAM_SEEK_CUR, S_OK, 0},
      {-1, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 0},
      {-3, STREAM_SEEK_END, S_OK, 7},
      {5, STREAM_SEEK_END, S_OK, 15},  // past the end is allowed
      {-11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 15},
      {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 15},
      {0, 3, STG_E_INVALIDFUNCTION, 15},
      {0, STREAM_SEEK_CUR, S_OK, 15},
  };
  // The rows share one stream and depend on their order, since each starts where the one before
  // left the position: 4, then 4 + 2 = 6, then 6 - 6 = 0. Moves from the end count from 10, so -3
  // gives 7 and -11 would give -1, which is refused and leaves the position at 15.
  for (const auto& c : kSeeks) {
    SCOPED_TRACE(testing::Message() << c.move << " from " << c.origin);
    uint64_t reported = 0;
    EXPECT_EQ(SeekTo(s, c.move, c.origin, &reported), c.expected);
    if (SUCCEEDED(c.expected)) {
      EXPECT_EQ(reported, c.position);
    }
    uint64_t now = 0;
    // A zero move from the current position reads it without changing it, which shows that a
    // refused seek moved nothing.
    SeekTo(s, 0, STREAM_SEEK_CUR, &now);
    EXPECT_EQ(now, c.position);
  }
  s->Release();
}

TEST(ComStream, ReadAndWrite) {
  IStream* s = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG n = 0;
  ASSERT_EQ(s->Write("abcdef", 6, &n), S_OK);
  EXPECT_EQ(n, 6u);
  SeekTo(s, 2, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(s->Write("XY", 2, &n), S_OK);  // overwrites in place
  char buf[16] = {};
  SeekTo(s, 4, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(s->Read(buf, 16, &n), S_OK);  // a short read is still S_OK
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(buf, n), "ef");
  ASSERT_EQ(s->Read(buf, 16, &n), S_OK);
  EXPECT_EQ(n, 0u);
  // The end is 6, so the position becomes 8 and the one-byte write makes the stream nine bytes
  // long.
  SeekTo(s, 2, STREAM_SEEK_END, nullptr);
  ASSERT_EQ(s->Write("!", 1, &n), S_OK);  // the gap reads as zeros
  const std::vector<uint8_t> expected = {'a', 'b', 'X', 'Y', 'e', 'f', 0, 0, '!'};
  EXPECT_EQ(BytesOf(s), expected);

  STATSTG stat;
  ASSERT_EQ(s->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.type, DWORD(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 9u);
  EXPECT_EQ(stat.pwcsName, nullptr);

  ULARGE_INTEGER size;
  size.QuadPart = 3;
  ASSERT_EQ(s->SetSize(size), S_OK);
  EXPECT_EQ(BytesOf(s), (std::vector<uint8_t>{'a', 'b', 'X'}));
  ULARGE_INTEGER zero{};
  EXPECT_EQ(s->LockRegion(zero, size, LOCK_WRITE), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(s->Revert(), S_OK);
  // Release returns the references left, so zero means that no earlier call kept one.
  EXPECT_EQ(s->Release(), 0u);
}

TEST(ComStream, CloneSharesBytesWithItsOwnPosition) {
  IStream* s = CreateMemoryStream("0123", 4);
  SeekTo(s, 1, STREAM_SEEK_SET, nullptr);
  IStream* c = nullptr;
  ASSERT_EQ(s->Clone(&c), S_OK);
  uint64_t at = 0;
  SeekTo(c, 0, STREAM_SEEK_CUR, &at);
  EXPECT_EQ(at, 1u);  // starts where the original was
  char ch = 0;
  ULONG n = 0;
  c->Read(&ch, 1, &n);
  EXPECT_EQ(ch, '1');
  SeekTo(s, 0, STREAM_SEEK_CUR, &at);
  EXPECT_EQ(at, 1u);  // the original did not move
  // The clone appends at offset 4 and so lengthens the shared bytes to six.
  SeekTo(c, 0, STREAM_SEEK_END, nullptr);
  c->Write("45", 2, &n);
  s->Release();  // the bytes live on with the clone
  EXPECT_EQ(BytesOf(c), (std::vector<uint8_t>{'0', '1', '2', '3', '4', '5'}));
  c->Release();
}

TEST(ComStream, CopyToAnotherStreamAndToAClone) {
  IStream* s = CreateMemoryStream("copy me", 7);
  IStream* target = CreateMemoryStream();
  ULARGE_INTEGER cb, read, written;
  // More than is left: from position 5 of 7 only two bytes can be copied.
  cb.QuadPart = 100;
  SeekTo(s, 5, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(s->CopyTo(target, cb, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 2u);
  EXPECT_EQ(written.QuadPart, 2u);
  EXPECT_EQ(BytesOf(target), (std::vector<uint8_t>{'m', 'e'}));

  IStream* clone = nullptr;
  s->Clone(&clone);  // at the end of the same bytes
  SeekTo(s, 0, STREAM_SEEK_SET, nullptr);
  cb.QuadPart = 4;
  // The source range 0 to 3 is appended at 7 through the clone, so the shared bytes grow to 7 + 4
  // = 11.
  ASSERT_EQ(s->CopyTo(clone, cb, &read, &written), S_OK);
  EXPECT_EQ(BytesOf(s).size(), 11u);
  clone->Release();
  target->Release();
  s->Release();
}

TEST(ComStream, ReferencesCountAcrossThreads) {
  IStream* s = CreateMemoryStream();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([s] {
      for (int i = 0; i < 10000; ++i) {
        // The test's own reference keeps the count above zero here, so no Release inside the loop
        // can destroy the stream.
        s->AddRef();
        ULONG n;
        s->Write("x", 1, &n);
        s->Release();
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 10000 one-byte writes through one shared position; two writes landing on the
  // same offset would leave fewer bytes.
  EXPECT_EQ(BytesOf(s).size(), 80000u);
  EXPECT_EQ(s->Release(), 0u);
}

TEST(ComStream, ForeignStreamsAndInterfaces) {
  IStream* s = CreateMemoryStream();
  ISequentialStream* seq = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_PPV_ARGS(&seq)), S_OK);
  seq->Release();
  // A non-null start value shows that a refused QueryInterface sets the output to null.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(s->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  IStream* wrapped = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<HGLOBAL>(0x10), FALSE, &wrapped), E_NOTIMPL);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(GetMemoryStreamBytes(nullptr, bytes), E_INVALIDARG);
  s->Release();
}

}  // namespace
