#pragma once
// gzip streams into a memory blob of the object model. Usage:
//   gzipCompressor c;
//   c.InitializeLargeBuffer(blob, nullptr);   // 1 when ready
//   c.CompressLargeBuffer(data, size);        // as often as needed
//   c.CompressLargeBuffer(nullptr, 0);        // finishes; 1 on success
// The decompressor is used the same way with DecompressLargeBuffer; its
// finishing call answers 1 only when a whole gzip member (or several, one
// after the other) was read, so truncated input fails. Both answer 0 on any
// failure and then refuse further input.
#include <cstdint>
#include <memory>

struct IMemoryBlobStream;

class gzipCompressor {
 public:
  gzipCompressor();
  ~gzipCompressor();
  gzipCompressor(const gzipCompressor&) = delete;
  gzipCompressor& operator=(const gzipCompressor&) = delete;

  // blob receives the output (appended; a reference is held until the end);
  // the second argument is unused. 1 on success.
  int InitializeLargeBuffer(IMemoryBlobStream* blob, void* unused);
  int CompressLargeBuffer(const void* data, uint32_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class gzipDecompressor {
 public:
  static constexpr uint64_t kDefaultLimit = 256ull << 20;

  gzipDecompressor();
  ~gzipDecompressor();
  gzipDecompressor(const gzipDecompressor&) = delete;
  gzipDecompressor& operator=(const gzipDecompressor&) = delete;

  int InitializeLargeBuffer(IMemoryBlobStream* blob, void* unused);
  int DecompressLargeBuffer(const void* data, uint32_t size);
  // Output beyond limit bytes fails the stream (set before the first data).
  void SetOutputLimit(uint64_t limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
