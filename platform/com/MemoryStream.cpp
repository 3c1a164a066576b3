/*
 * Provides an IStream over a growable byte vector in memory. The bytes and their mutex live in a
 * shared block, so a stream and its clones see each other's writes and size changes while each
 * keeps its own position. The same mutex guards the bytes and the positions of all streams on the
 * block. Writes take effect at once; GetMemoryStreamBytes copies the content out again.
 */
#include "platform/com/MemoryStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Held by shared_ptr from each clone, so the bytes live until the last stream on them is gone.
struct SharedBytes {
  std::mutex lock;
  std::vector<uint8_t> bytes;
};

class MemoryStream final : public IStream {
 public:
  explicit MemoryStream(std::shared_ptr<SharedBytes> shared, uint64_t position = 0)
      : shared_(std::move(shared)), position_(position) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // A short read is still S_OK, so callers must look at the count. With 10 bytes and the position
  // at 8, asking for 5 gives 2 and moves to 10; the next read gives 0.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> guard(shared_->lock);
    const auto& bytes = shared_->bytes;
    ULONG n = 0;
    // The position may lie past the end after a Seek or a shrink. The test keeps the unsigned
    // subtraction from wrapping.
    if (position_ < bytes.size()) n = ULONG(std::min<uint64_t>(cb, bytes.size() - position_));
    if (n) std::memcpy(pv, bytes.data() + position_, n);
    position_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    std::lock_guard<std::mutex> guard(shared_->lock);
    auto& bytes = shared_->bytes;
    const uint64_t end = position_ + cb;
    // The first test catches a sum that wrapped around 64 bits, the second a size no vector can
    // have.
    if (end < position_ || end > bytes.max_size()) return STG_E_MEDIUMFULL;
    try {
      if (end > bytes.size()) bytes.resize(size_t(end));  // a gap after a seek past the end reads as zeros
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    // The position moves only after the resize has succeeded, so a failed write changes neither
    // the bytes nor the position. Writing 4 bytes at position 6 of a 3-byte stream grows it to 10,
    // with bytes 3 to 5 zero.
    std::memcpy(bytes.data() + position_, pv, cb);
    position_ = end;
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    std::lock_guard<std::mutex> guard(shared_->lock);
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = int64_t(position_); break;
      case STREAM_SEEK_END: base = int64_t(shared_->bytes.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    int64_t target = 0;
    // A target past the end is allowed, but one before the start is not: from position 10, a
    // relative move of -12 gives -2, and the position stays at 10.
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    position_ = uint64_t(target);
    if (newPosition) newPosition->QuadPart = position_;
    return S_OK;
  }

  // Growth is filled with zeros. No position moves, neither this stream's nor a clone's, so one
  // may end up past the new end.
  HRESULT SetSize(ULARGE_INTEGER newSize) override {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (newSize.QuadPart > shared_->bytes.max_size()) return STG_E_MEDIUMFULL;
    try {
      shared_->bytes.resize(size_t(newSize.QuadPart));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }

  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!target) return STG_E_INVALIDPOINTER;
    // Chunks are copied out under the lock and written without it, so that
    // the target may be a clone sharing these bytes.
    constexpr ULONG kChunk = 1 << 20;
    std::vector<uint8_t> chunk;
    uint64_t left = cb.QuadPart;
    uint64_t read = 0;
    uint64_t written = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
      ULONG n = 0;
      {
        std::lock_guard<std::mutex> guard(shared_->lock);
        const auto& bytes = shared_->bytes;
        // The smallest of what is still wanted, the chunk limit and what is left in the stream.
        // Copying 2.5 MiB from a longer stream takes chunks of 1, 1 and 0.5 MiB.
        if (position_ < bytes.size()) n = ULONG(std::min<uint64_t>({left, kChunk, bytes.size() - position_}));
        chunk.assign(bytes.begin() + ptrdiff_t(position_), bytes.begin() + ptrdiff_t(position_ + n));
        position_ += n;
      }
      // The source ended before cb bytes were copied; that counts as success, and the totals tell
      // how much there was.
      if (n == 0) break;
      read += n;
      left -= n;
      ULONG done = 0;
      hr = target->Write(chunk.data(), n, &done);
      // Added before the result is checked, so that a partly written chunk is counted. The chunk
      // already counts as read, so after a failure the two totals can differ.
      written += done;
      if (FAILED(hr)) break;
    }
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
  }

  // Writes go straight to the shared bytes, so there is nothing to commit, and Revert does not
  // undo anything.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;  // no name: pwcsName stays null
    stat->grfMode = STGM_READWRITE;
    std::lock_guard<std::mutex> guard(shared_->lock);
    // The size needs the lock because a clone may be resizing the bytes; the other fields are
    // constant.
    stat->cbSize.QuadPart = shared_->bytes.size();
    return S_OK;
  }

  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    uint64_t position;
    {
      // The clone starts at this stream's current position; from then on the two move
      // independently.
      std::lock_guard<std::mutex> guard(shared_->lock);
      position = position_;
    }
    *out = new (std::nothrow) MemoryStream(shared_, position);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Copies the whole content whatever the position, under the lock, so the result is one
  // consistent state.
  std::vector<uint8_t> Bytes() const {
    std::lock_guard<std::mutex> guard(shared_->lock);
    return shared_->bytes;
  }

 private:
  ~MemoryStream() = default;

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<SharedBytes> shared_;
  uint64_t position_;  // guarded by shared_->lock
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hglobal, BOOL, LPSTREAM* stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  // Only a null handle is supported: the stream always allocates its own bytes. The BOOL argument
  // is ignored.
  if (hglobal) return E_NOTIMPL;
  *stream = nimbrel::com::CreateMemoryStream();
  return *stream ? S_OK : E_OUTOFMEMORY;
}

namespace nimbrel::com {

IStream* CreateMemoryStream(const void* bytes, size_t n) {
  auto shared = std::make_shared<SharedBytes>();
  // With n of 0, bytes is not touched and may be null. Otherwise the content is copied, so the
  // caller keeps its buffer. The returned stream carries one reference for the caller to release.
  if (n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    shared->bytes.assign(p, p + n);
  }
  return new MemoryStream(std::move(shared));
}

HRESULT GetMemoryStreamBytes(IStream* stream, std::vector<uint8_t>& bytes) {
  // The cast gives null for a null pointer and for any other IStream implementation; both end in
  // E_INVALIDARG with bytes unchanged.
  auto* ours = dynamic_cast<MemoryStream*>(stream);
  if (!ours) return E_INVALIDARG;
  bytes = ours->Bytes();
  return S_OK;
}

}  // namespace nimbrel::com
