/*
 * Feeds caller data through a zlib stream in pieces and appends what comes out to a memory blob,
 * in either direction. InitializeLargeBuffer builds a fresh State with the zlib stream and a
 * counted reference to the blob; data calls then push input through a 64 KiB stack buffer, and a
 * call with null and 0 ends the stream. The ready and failed flags in State gate each data call,
 * so a finished or failed stream answers 0 until it is initialized again.
 */
#include "platform/nexolis/Gzip.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "platform/objectmodel/MemoryBlob.h"

namespace {

constexpr uInt kChunk = 64 * 1024;
// 15 is zlib's largest window (32 KiB); adding 16 selects the gzip header and trailer instead of
// the zlib ones.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

struct gzipCompressor::State {
  z_stream z{};
  bool ready = false;
  bool failed = false;
  IMemoryBlobStream* blob = nullptr;
  ~State() {
    // ready is true only while zlib holds memory for z, so a stream that the finishing call has
    // already ended is not ended twice.
    if (ready) deflateEnd(&z);
    if (blob) blob->Release();
  }
};

gzipCompressor::gzipCompressor() = default;
gzipCompressor::~gzipCompressor() = default;

int gzipCompressor::InitializeLargeBuffer(IMemoryBlobStream* blob, void*) {
  state_.reset();
  if (!blob) return 0;
  auto s = std::make_unique<State>();
  if (deflateInit2(&s->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  s->ready = true;
  s->blob = blob;
  blob->AddRef();
  state_ = std::move(s);
  return 1;
}

int gzipCompressor::CompressLargeBuffer(const void* data, uint32_t size) {
  if (!state_ || !state_->ready || state_->failed) return 0;
  State& s = *state_;
  const bool finish = data == nullptr && size == 0;
  // Null data with a nonzero size is an error, not a finish; it spoils the stream for good.
  if (!finish && !data) return s.failed = true, 0;
  s.z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  s.z.avail_in = size;
  unsigned char out[kChunk];
  for (;;) {
    s.z.next_out = out;
    s.z.avail_out = kChunk;
    const int rc = deflate(&s.z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return s.failed = true, 0;
    const uInt produced = kChunk - s.z.avail_out;
    if (produced && FAILED(s.blob->AppendBytes(out, produced))) return s.failed = true, 0;
    // Finishing repeats until zlib reports the end of the stream. Otherwise a round that leaves
    // room in out, with the input used up, shows that zlib has nothing more to hand over for now;
    // a full buffer means another round.
    if (finish) {
      if (rc == Z_STREAM_END) break;
    } else if (s.z.avail_in == 0 && s.z.avail_out != 0) {
      break;
    }
  }
  if (finish) {
    deflateEnd(&s.z);
    s.ready = false;
  }
  return 1;
}

struct gzipDecompressor::State {
  z_stream z{};
  bool ready = false;
  bool failed = false;
  bool memberEnded = false;  // the last member read so far is complete
  bool anyInput = false;
  uint64_t produced = 0;
  uint64_t limit = kDefaultLimit;
  IMemoryBlobStream* blob = nullptr;
  ~State() {
    if (ready) inflateEnd(&z);
    if (blob) blob->Release();
  }
};

gzipDecompressor::gzipDecompressor() = default;
gzipDecompressor::~gzipDecompressor() = default;

int gzipDecompressor::InitializeLargeBuffer(IMemoryBlobStream* blob, void*) {
  // A limit set before initialization lives in a State that is not ready yet, so it is read before
  // the reset and carried into the new one.
  const uint64_t limit = state_ ? state_->limit : kDefaultLimit;
  state_.reset();
  if (!blob) return 0;
  auto s = std::make_unique<State>();
  if (inflateInit2(&s->z, kGzipWindowBits) != Z_OK) return 0;
  s->ready = true;
  s->limit = limit;
  s->blob = blob;
  blob->AddRef();
  state_ = std::move(s);
  return 1;
}

void gzipDecompressor::SetOutputLimit(uint64_t limit) {
  if (!state_) state_ = std::make_unique<State>();
  state_->limit = limit;
}

int gzipDecompressor::DecompressLargeBuffer(const void* data, uint32_t size) {
  if (!state_ || !state_->ready || state_->failed) return 0;
  State& s = *state_;
  if (data == nullptr && size == 0) {
    // Success needs some input and a complete last member; a stream cut in the middle leaves
    // memberEnded false and answers 0.
    const bool ok = s.anyInput && s.memberEnded;
    inflateEnd(&s.z);
    s.ready = false;
    return ok ? 1 : 0;
  }
  if (!data) return s.failed = true, 0;
  s.anyInput = true;
  s.z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  s.z.avail_in = size;
  unsigned char out[kChunk];
  while (s.z.avail_in > 0) {
    if (s.memberEnded) {
      // Another member follows (concatenated gzip files form one stream).
      if (inflateReset(&s.z) != Z_OK) return s.failed = true, 0;
      s.memberEnded = false;
    }
    s.z.next_out = out;
    s.z.avail_out = kChunk;
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return s.failed = true, 0;
    const uInt got = kChunk - s.z.avail_out;
    s.produced += got;
    // Checked before appending, so the blob never grows past the limit. With a limit of 100000, a
    // first full round of 65536 bytes is stored; a second full one makes 131072 and fails without
    // being stored.
    if (s.produced > s.limit) return s.failed = true, 0;
    if (got && FAILED(s.blob->AppendBytes(out, got))) return s.failed = true, 0;
    if (rc == Z_STREAM_END) s.memberEnded = true;
    else if (rc == Z_BUF_ERROR && got == 0) break;  // needs more input
  }
  return 1;
}
