/*
 * Checks a gzip compressor and decompressor that write their output into a memory blob stream.
 * Gzip and Gunzip wrap the order of calls both classes need: initialise with the output stream,
 * feed the bytes, call once more with null and size 0 to finish, then read the blob. The tests
 * hold the result against zlib's own reader, then try damaged input, an output limit and calls
 * made out of order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "platform/nexolis/Gzip.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"

namespace {

using nimbrel::om::Ref;

// Registers the classes on every call, because the tests share no fixture and creation by class id
// depends on it.
Ref<IMemoryBlobStream> Blob() {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<IMemoryBlobStream> b;
  PlinCreateInstance(CLSID_MemoryBlobStream, nullptr, CLSCTX_INPROC_SERVER, IMemoryBlobStream::kIID, b.put_void());
  return b;
}

std::vector<uint8_t> Bytes(IMemoryBlobStream* b) {
  BYTE* p = nullptr;
  DWORD n = 0;
  b->GetMemory(&p, &n);
  return std::vector<uint8_t>(p, p + n);
}

// An input of 1 << 20 bytes goes in as ten pieces of 100000 and one of 48576. An empty input skips
// the loop, so only the finishing call is made.
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& in) {
  Ref<IMemoryBlobStream> out = Blob();
  gzipCompressor c;
  EXPECT_EQ(c.InitializeLargeBuffer(out.get(), nullptr), 1);
  // In pieces, as large buffers arrive.
  for (size_t off = 0; off < in.size(); off += 100000)
    EXPECT_EQ(c.CompressLargeBuffer(in.data() + off, static_cast<uint32_t>(std::min<size_t>(100000, in.size() - off))), 1);
  EXPECT_EQ(c.CompressLargeBuffer(nullptr, 0), 1);
  return Bytes(out.get());
}

// Gives -1 when initialising fails, 0 when feeding or finishing fails, and 1 otherwise. The
// finishing call is made even after a failed feed, and *out then holds whatever was written, so
// callers can measure partial output.
int Gunzip(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, uint64_t limit = gzipDecompressor::kDefaultLimit) {
  Ref<IMemoryBlobStream> blob = Blob();
  gzipDecompressor d;
  d.SetOutputLimit(limit);
  if (d.InitializeLargeBuffer(blob.get(), nullptr) != 1) return -1;
  const int fed = d.DecompressLargeBuffer(in.data(), static_cast<uint32_t>(in.size()));
  const int done = d.DecompressLargeBuffer(nullptr, 0);
  *out = Bytes(blob.get());
  return fed == 1 && done == 1 ? 1 : 0;
}

TEST(Gzip, RoundTripIsThePublishedFormat) {
  std::vector<uint8_t> data(1 << 20);
  std::mt19937 rng(7);
  // The fixed seed makes runs repeatable, and values from 0 to 15 leave something to compress.
  for (auto& b : data) b = static_cast<uint8_t>(rng() % 16);
  const auto packed = Gzip(data);
  // The gzip header takes 10 bytes and the trailer 8, so anything with content is longer than 18.
  ASSERT_GT(packed.size(), 18u);
  EXPECT_EQ(packed[0], 0x1f);
  EXPECT_EQ(packed[1], 0x8b);
  // zlib's own reader agrees.
  std::vector<uint8_t> back(data.size());
  z_stream z{};
  // 31 is 15 window bits plus 16, which tells zlib to expect the gzip wrapper.
  ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = back.data();
  z.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  EXPECT_EQ(back, data);
  std::vector<uint8_t> mine;
  EXPECT_EQ(Gunzip(packed, &mine), 1);
  EXPECT_EQ(mine, data);
  // An empty input makes a valid, empty member.
  EXPECT_EQ(Gunzip(Gzip({}), &mine), 1);
  EXPECT_TRUE(mine.empty());
}

TEST(Gzip, BrokenInputFailsAndBombsStopAtTheLimit) {
  const std::vector<uint8_t> text(100000, 'a');
  const auto packed = Gzip(text);
  std::vector<uint8_t> out;
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    uint64_t limit;
  } cases[] = {
      {"truncated", std::vector<uint8_t>(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2)), gzipDecompressor::kDefaultLimit},
      {"header only", std::vector<uint8_t>(packed.begin(), packed.begin() + 10), gzipDecompressor::kDefaultLimit},
      {"not gzip", std::vector<uint8_t>{'{', '}', 0, 1, 2, 3, 4, 5, 6, 7}, gzipDecompressor::kDefaultLimit},
      {"empty", {}, gzipDecompressor::kDefaultLimit},
      {"beyond the limit", packed, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Gunzip(c.input, &out, c.limit), 0);
    EXPECT_LE(out.size(), c.limit + 65536);
  }
  std::vector<uint8_t> corrupt = packed;
  // The trailer is 4 bytes of CRC and 4 of length, so this flips the third CRC byte and leaves the
  // compressed data intact.
  corrupt[corrupt.size() - 6] ^= 0xFF;  // the CRC
  EXPECT_EQ(Gunzip(corrupt, &out), 0);
  // Two members one after the other read as one stream.
  std::vector<uint8_t> two = Gzip({'a', 'b'});
  const auto second = Gzip({'c'});
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(Gunzip(two, &out), 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(Gzip, MisuseIsRefused) {
  gzipCompressor c;
  EXPECT_EQ(c.CompressLargeBuffer("x", 1), 0);  // not initialised
  EXPECT_EQ(c.InitializeLargeBuffer(nullptr, nullptr), 0);
  gzipDecompressor d;
  EXPECT_EQ(d.DecompressLargeBuffer(nullptr, 0), 0);
  Ref<IMemoryBlobStream> b = Blob();
  // The refusal above does not stop a later, valid initialisation.
  EXPECT_EQ(c.InitializeLargeBuffer(b.get(), nullptr), 1);
  EXPECT_EQ(c.CompressLargeBuffer(nullptr, 5), 0);  // null bytes with a size
  // In Gzip the same call ends a healthy stream with 1.
  EXPECT_EQ(c.CompressLargeBuffer(nullptr, 0), 0);  // the stream failed for good
}

}  // namespace
