// The memory blob stream class: bytes in a vector, with IStream on the same
// bytes (its own position; writing past the end grows the blob).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/windows/Utf.h"

namespace {

// Keeps a growable byte vector that can be used as a whole block through IMemoryBlobStream or
// piecewise through IStream. Both interfaces sit on one object and share the bytes, one position
// and one mutex, so a change through either shows in the other. File paths pass through PathOf,
// which converts them to UTF-8 and turns backslashes into slashes. A blob is made by the creator
// registered at the end and deletes itself on its last Release.
std::string PathOf(BSTR path) {
  std::string p = nimbrel::win::Utf16ToUtf8(std::u16string_view(path, SysStringLen(path)));
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

class MemoryBlobStream final : public IMemoryBlobStream, public IStream {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // Both bases derive from IUnknown, so one is chosen for it; returning the same one each time
    // keeps COM identity.
    if (riid == IID_IUnknown || riid == IMemoryBlobStream::kIID) {
      *ppv = static_cast<IMemoryBlobStream*>(this);
    } else if (riid == IID_IStream || riid == IID_ISequentialStream) {
      *ppv = static_cast<IStream*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  // ---- IMemoryBlobStream
  HRESULT SaveToFile(BSTR path) override {
    if (path == nullptr) return E_POINTER;
    std::FILE* f = std::fopen(PathOf(path).c_str(), "wb");
    if (f == nullptr) return E_FAIL;
    // Held during the write so that the bytes cannot be changed or moved by another thread
    // meanwhile.
    std::lock_guard lock(m_mutex);
    const bool ok = m_bytes.empty() || std::fwrite(m_bytes.data(), 1, m_bytes.size(), f) == m_bytes.size();
    // fclose flushes buffered data, so its result counts as a write error too. It stands first in
    // the condition so that the file is closed even when fwrite fell short.
    return (std::fclose(f) == 0 && ok) ? S_OK : E_FAIL;
  }
  // Collects the file in a local vector in 64 KB chunks and swaps it in at the end. A failed read
  // leaves bytes and position as they were, and the lock is not held during file access.
  HRESULT LoadFromFile(BSTR path) override {
    if (path == nullptr) return E_POINTER;
    std::FILE* f = std::fopen(PathOf(path).c_str(), "rb");
    if (f == nullptr) return E_FAIL;
    std::vector<BYTE> bytes;
    BYTE chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // Sizes are reported as DWORD, so larger content is refused; the other ways to grow the blob
    // keep the same limit.
    if (failed || bytes.size() > UINT32_MAX) return E_FAIL;
    std::lock_guard lock(m_mutex);
    m_bytes.swap(bytes);
    m_position = 0;
    return S_OK;
  }
  HRESULT get_Size(DWORD* size) override {
    if (size == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *size = static_cast<DWORD>(m_bytes.size());
    return S_OK;
  }
  HRESULT ImportFromMemory(const BYTE* data, DWORD size) override {
    if (data == nullptr && size != 0) return E_POINTER;
    std::lock_guard lock(m_mutex);
    m_bytes.assign(data, data + size);
    // Replaced content is read from its start. AppendBytes, in contrast, leaves the position
    // alone.
    m_position = 0;
    return S_OK;
  }
  HRESULT ExportToMemory(BYTE* data) override {
    if (data == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (!m_bytes.empty()) std::memcpy(data, m_bytes.data(), m_bytes.size());
    return S_OK;
  }
  HRESULT GetMemory(BYTE** data, DWORD* size) override {
    if (data == nullptr || size == nullptr) return E_POINTER;
    // The lock covers only fetching the pointer, so a caller that shares the blob between threads
    // must itself keep others from changing it while using the memory.
    std::lock_guard lock(m_mutex);
    *data = m_bytes.empty() ? nullptr : m_bytes.data();
    *size = static_cast<DWORD>(m_bytes.size());
    return S_OK;
  }
  HRESULT AppendBytes(const BYTE* data, DWORD size) override {
    if (data == nullptr && size != 0) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_bytes.size() + size > UINT32_MAX) return E_OUTOFMEMORY;
    m_bytes.insert(m_bytes.end(), data, data + size);
    return S_OK;
  }

  // ---- IStream
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(m_mutex);
    // Seek and SetSize can leave the position past the end; that counts as 0 bytes available, and
    // the test keeps the unsigned subtraction from wrapping.
    const size_t available = m_position < m_bytes.size() ? m_bytes.size() - m_position : 0;
    const size_t n = cb < available ? cb : available;
    if (n > 0) std::memcpy(pv, m_bytes.data() + m_position, n);
    m_position += n;
    if (pcbRead != nullptr) *pcbRead = static_cast<ULONG>(n);
    // A short read gives S_FALSE, not an error: with 10 bytes and the position at 8, a read of 4
    // copies 2 and moves to 10.
    return n == cb ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(m_mutex);
    if (m_position + cb > UINT32_MAX) return STG_E_MEDIUMFULL;
    // Overwrites in place and grows only as needed. After a seek past the end the gap is filled
    // with zeros: 4 bytes, position 6 and a write of 2 give 8 bytes, with bytes 4 and 5 zero.
    if (m_position + cb > m_bytes.size()) m_bytes.resize(m_position + cb);
    if (cb > 0) std::memcpy(m_bytes.data() + m_position, pv, cb);
    m_position += cb;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    std::lock_guard lock(m_mutex);
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(m_position); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(m_bytes.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // The move is signed: from the end of 10 bytes, -4 gives 6. A target before the start fails
    // and keeps the old position, while one past the end is accepted without growing the blob.
    const int64_t target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    m_position = static_cast<size_t>(target);
    if (newPosition != nullptr) newPosition->QuadPart = static_cast<ULONGLONG>(target);
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER newSize) override {
    if (newSize.QuadPart > UINT32_MAX) return STG_E_MEDIUMFULL;
    std::lock_guard lock(m_mutex);
    // Growing adds zero bytes and shrinking cuts the tail. The position is not adjusted in either
    // case.
    m_bytes.resize(static_cast<size_t>(newSize.QuadPart));
    return S_OK;
  }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // Writes go straight into the bytes, so there is nothing pending to commit, and Revert undoes
  // nothing.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    // Clearing everything also leaves the name pointer null, so the caller has no string to free
    // whichever flag was passed.
    std::memset(stat, 0, sizeof(*stat));
    std::lock_guard lock(m_mutex);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = m_bytes.size();
    return S_OK;
  }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  // Private, so the object cannot live on the stack or be deleted from outside; Release is the way
  // it ends.
  ~MemoryBlobStream() = default;
  // Starts at 1, the reference held by the creator until it releases it.
  std::atomic<ULONG> m_refs{1};
  // Guards m_bytes and m_position together; the reference count is atomic and does without it.
  std::mutex m_mutex;
  std::vector<BYTE> m_bytes;
  size_t m_position = 0;
};

// Registers the class during static initialization. The once flag inside the function makes a
// later explicit call harmless.
struct AutoRegister {
  AutoRegister() { nimbrel::om::RegisterMemoryBlobClasses(); }
} g_autoRegister;

}  // namespace

namespace nimbrel::om {

void RegisterMemoryBlobClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    nimbrel::com::RegisterClassCreator(CLSID_MemoryBlobStream, [](IUnknown* outer, REFIID iid, void** ppv) -> HRESULT {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      auto* blob = new (std::nothrow) MemoryBlobStream();
      if (blob == nullptr) return E_OUTOFMEMORY;
      const HRESULT hr = blob->QueryInterface(iid, ppv);
      // Drops the creator's first reference. If QueryInterface succeeded, the caller's reference
      // remains; if it failed, the count reaches 0 and the blob is deleted here.
      static_cast<IMemoryBlobStream*>(blob)->Release();
      return hr;
    });
  });
}

}  // namespace nimbrel::om
