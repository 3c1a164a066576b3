/*
 * Serves IStorage, IStream and IEnumSTATSTG from an in-memory tree of entries that is read from a
 * compound file and written back to it whole. The functions that create or open a file fill a
 * Document, call Begin and hand out a root StorageImpl; child storages and streams share that
 * Document and point at their own Entry. An edit changes the tree at once and marks it dirty; the
 * file follows on Commit or, for a direct writable document, when the last holder goes. The tree
 * must be complete before Begin, which takes the snapshot that Revert restores. Entries dropped
 * from the tree go through cfb::Detach, and objects still holding one check its detached flag
 * before using it.
 */
#include "platform/com/Storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com/ComRuntime.h"
#include "platform/com/CompoundFile.h"
#include "platform/com/StorageFile.h"
#include "platform/windows/Time.h"
#include "platform/windows/Utf.h"

namespace nimbrel::storage {
namespace {

using cfb::Entry;
using EntryPtr = std::shared_ptr<Entry>;

// Answers only for our own storages, so that CopyTo can tell a copy into a
// storage of its own subtree.
constexpr IID kStorageImplIid = MakeGuid("5A0C7E2B-91D4-4E1F-8B3A-6C2D9F1E7A40");
// Convert stores the old bytes under this name, the one Windows documents for STGM_CONVERT.
constexpr char16_t kConvertedStreamName[] = u"CONTENTS";
// Upper limit for one Write during a copy: 150000 bytes go out as 65536, 65536 and 18928.
constexpr size_t kCopyChunk = 1 << 16;

uint64_t NowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return win::FileTimeToTicks(now);
}

// The access mode is a two-bit number, not a set of flags: read is 0, write 1, read-write 2.
// Testing the STGM_WRITE bit alone would miss read-write.
bool HasWriteAccess(DWORD mode) {
  const DWORD access = mode & 3;
  return access == STGM_WRITE || access == STGM_READWRITE;
}
bool HasReadAccess(DWORD mode) { return (mode & 3) != STGM_WRITE; }

// Refuses access value 3, which has no meaning, and sharing values above STGM_SHARE_DENY_NONE
// (0x40), such as 0x50. A sharing value of 0 passes. STGM_CREATE and STGM_CONVERT exclude each
// other because one discards the old contents and the other keeps them.
HRESULT CheckMode(DWORD mode) {
  if ((mode & 3) == 3 || (mode & 0x70) > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
  if ((mode & STGM_CREATE) && (mode & STGM_CONVERT)) return STG_E_INVALIDFLAG;
  return S_OK;
}

// A name for a new element.
HRESULT CheckName(const OLECHAR* name) {
  if (!name) return STG_E_INVALIDPOINTER;
  return cfb::IsValidName(name) ? S_OK : STG_E_INVALIDNAME;
}
// A name of an existing element: whatever a file may hold, so that every
// element listed can also be opened, copied, renamed or destroyed.
HRESULT CheckExistingName(const OLECHAR* name) {
  if (!name) return STG_E_INVALIDPOINTER;
  return cfb::IsReadableName(name) ? S_OK : STG_E_INVALIDNAME;
}
using NameCheck = HRESULT (*)(const OLECHAR*);

// The caller owns the result and frees it with CoTaskMemFree; null means out of memory. The
// terminator is added here because a string_view need not have one.
LPOLESTR CoTaskString(std::u16string_view text) {
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!out) return nullptr;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return out;
}

// Turns a\b.doc into a/b.doc, so a file name that really holds a backslash cannot be reached. The
// name must not be null.
std::string NativePath(const OLECHAR* name) {
  std::string path = win::Utf16ToUtf8(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// An SNB is an array of name pointers ended by a null pointer. A null snb excludes nothing.
bool InSnb(SNB snb, std::u16string_view name) {
  for (; snb && *snb; ++snb)
    if (cfb::CompareNames(*snb, name) == 0) return true;
  return false;
}

// ---------------------------------------------------------------- document

// One open file: its tree, its transaction state and its share locks. Every
// storage and stream of the file holds it, so the file stays open (and a
// direct file gets its last write) until the last of them is released.
class Document {
 public:
  // Recursive because methods call each other with the lock held: MoveElementTo calls
  // RenameElement and DestroyElement, and a copy inside one file comes back through the public
  // methods of the destination.
  std::recursive_mutex mutex;
  // Stays the same object for the whole life of the document, since the root storage points at it.
  // Revert therefore replaces its contents and not the pointer.
  EntryPtr root = std::make_shared<Entry>();
  EntryPtr committed;  // transacted: the tree as last committed
  SharedFile file;
  DWORD mode = 0;
  bool transacted = false;
  // Upper bound for the whole file: an element can be changed only if this is set and its own mode
  // allows writing.
  bool writable = false;
  bool deleteOnRelease = false;
  bool dirty = false;             // the tree may differ from the file
  bool committedOnDisk = true;    // transacted: the file holds `committed`

  // Deleting wins over writing. Changes of a transacted document that were not committed are
  // dropped here. The file member is destroyed after this body, so it can still be used for the
  // last write.
  ~Document() {
    if (deleteOnRelease) {
      file.Unlink();
    } else if (!transacted && writable && dirty) {
      (void)Write();  // nobody is left to hear of a failure
    }
  }

  // Has to follow every edit of the tree; without it Commit returns S_OK without writing and the
  // destructor skips the last write.
  void Changed() { dirty = true; }

  // Builds the complete image in memory before touching the file, so running out of memory there
  // leaves the file as it was. The dirty flag is cleared only after the replacement succeeded,
  // which lets a failed write be tried again.
  HRESULT Write() {
    std::vector<uint8_t> bytes;
    try {
      bytes = cfb::Serialize(*root);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    if (HRESULT hr = file.Replace(bytes); FAILED(hr)) return hr;
    dirty = false;
    return S_OK;
  }

  // The snapshot is copied before the write because the copy can fail. After a successful write
  // only a pointer move is left, so the file and the state that Revert returns to cannot drift
  // apart.
  HRESULT Commit() {
    if (!writable) return STG_E_ACCESSDENIED;
    if (!dirty) return S_OK;
    EntryPtr snapshot;
    if (transacted) {
      try {
        snapshot = cfb::DeepCopy(*root);
      } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    if (HRESULT hr = Write(); FAILED(hr)) return hr;
    if (transacted) {
      committed = std::move(snapshot);
      committedOnDisk = true;
    }
    return S_OK;
  }

  // Restores a copy of the committed tree and keeps the original for the next Revert. The copy is
  // made first, so running out of memory leaves the current tree untouched.
  HRESULT Revert() {
    if (!transacted) return S_OK;
    EntryPtr fresh;
    try {
      fresh = cfb::DeepCopy(*committed);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    // Storages and streams opened before the revert hold the old entries. They are detached, while
    // the root storage stays usable because its entry is only refilled.
    for (auto& [name, child] : root->children) cfb::Detach(*child);
    root->children = std::move(fresh->children);
    root->clsid = fresh->clsid;
    root->stateBits = fresh->stateBits;
    root->created = fresh->created;
    root->modified = fresh->modified;
    // The committed state may itself be absent from the file. After a conversion followed by
    // Revert, committedOnDisk is still false, so the tree stays dirty and the next Commit writes
    // it.
    dirty = !committedOnDisk;
    return S_OK;
  }

  // After the tree is set up: the state a first Revert returns to.
  void Begin(bool fileMatchesTree) {
    // A tree that was converted, or that replaces an existing file, starts dirty. A direct
    // writable document then writes it even if the caller changes nothing.
    dirty = !fileMatchesTree;
    if (transacted) {
      committed = cfb::DeepCopy(*root);
      committedOnDisk = fileMatchesTree;
    }
  }
};
using DocumentPtr = std::shared_ptr<Document>;

// The name is a separate argument because the root reports its file path. Fields not set here,
// such as the access time, stay zero.
void FillStat(STATSTG* stat, const Entry& entry, std::u16string_view name, DWORD mode, DWORD flags) {
  *stat = STATSTG{};
  // Allocated for the caller, who must free it; STATFLAG_NONAME avoids the allocation.
  stat->pwcsName = (flags & STATFLAG_NONAME) ? nullptr : CoTaskString(name);
  stat->type = entry.IsStorage() ? STGTY_STORAGE : STGTY_STREAM;
  stat->cbSize.QuadPart = entry.IsStorage() ? 0 : entry.data.size();
  stat->mtime = win::TicksToFileTime(entry.modified);
  stat->ctime = win::TicksToFileTime(entry.created);
  stat->grfMode = mode;
  stat->clsid = entry.clsid;
  stat->grfStateBits = entry.stateBits;
}

// The common reference count of our objects.
template <typename Interface>
class Counted : public Interface {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the member is gone after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so that outside code ends an object through Release and not with delete.
  virtual ~Counted() = default;

 private:
  // Starts at one: a new object already carries the reference of the caller it is returned to,
  // with no AddRef needed.
  std::atomic<ULONG> refs_{1};
};

// ---------------------------------------------------------------- stream

class StreamImpl final : public Counted<IStream> {
 public:
  StreamImpl(DocumentPtr doc, EntryPtr node, DWORD mode, uint64_t position = 0)
      : doc_(std::move(doc)), node_(std::move(node)), mode_(mode), position_(position) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IStream derives from ISequentialStream, so one pointer answers all three ids.
    if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  // Reading at or past the end succeeds with zero bytes. With 10 bytes of data, position 8 and cb
  // 5, two bytes are copied and the position becomes 10.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    std::lock_guard lock(doc_->mutex);
    if (pcbRead) *pcbRead = 0;
    if (node_->detached) return STG_E_REVERTED;
    if (!HasReadAccess(mode_)) return STG_E_ACCESSDENIED;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    const std::vector<uint8_t>& data = node_->data;
    // Seek and SetSize can leave the position beyond the data, where a plain subtraction would
    // wrap to a huge count.
    const uint64_t available = position_ < data.size() ? data.size() - position_ : 0;
    const ULONG n = static_cast<ULONG>(std::min<uint64_t>(cb, available));
    if (n) std::memcpy(pv, data.data() + position_, n);
    position_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    std::lock_guard lock(doc_->mutex);
    if (pcbWritten) *pcbWritten = 0;
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    // Cannot wrap: Seek keeps the position within INT64_MAX and cb has 32 bits.
    const uint64_t end = position_ + cb;
    if (end > cfb::kMaxStreamSize) return STG_E_MEDIUMFULL;
    std::vector<uint8_t>& data = node_->data;
    try {
      // Growing fills any gap with zeros: with 10 bytes of data and the position at 20, writing 5
      // bytes gives size 25 and zeros in bytes 10 to 19. A failed resize leaves data and position
      // unchanged.
      if (end > data.size()) data.resize(end);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    std::memcpy(data.data() + position_, pv, cb);
    position_ = end;
    doc_->Changed();
    if (pcbWritten) *pcbWritten = cb;
    return S_OK;
  }

  // The position may go past the end, which does not change the data; only a later Write grows the
  // stream.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(node_->data.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Both limits are tested before the final sum, since signed overflow is undefined. The base is
    // not negative, so adding a negative move is harmless here: base 10 with move -11 gives -1 and
    // is refused.
    if ((move.QuadPart < 0 && base + move.QuadPart < 0) ||
        (move.QuadPart > 0 && move.QuadPart > INT64_MAX - base))
      return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(base + move.QuadPart);
    if (newPosition) newPosition->QuadPart = position_;
    return S_OK;
  }

  // Growth is filled with zeros. The position does not move, so after a cut it may lie past the
  // end, where Read returns nothing until it is moved back or the stream grows.
  HRESULT SetSize(ULARGE_INTEGER newSize) override {
    std::lock_guard lock(doc_->mutex);
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    if (newSize.QuadPart > cfb::kMaxStreamSize) return STG_E_MEDIUMFULL;
    try {
      node_->data.resize(newSize.QuadPart);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    doc_->Changed();
    return S_OK;
  }

  // Copies from the current position and moves it along. The totals are updated per chunk, so they
  // also tell how far a failed copy got.
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!target) return STG_E_INVALIDPOINTER;
    std::vector<uint8_t> chunk(kCopyChunk);
    uint64_t left = cb.QuadPart;
    while (left > 0) {
      ULONG got = 0;
      // The minimum is taken in 64 bits before the cast. A cb of 0x100000010 gives 65536 here,
      // while casting it first would leave 16.
      if (HRESULT hr = Read(chunk.data(), static_cast<ULONG>(std::min<uint64_t>(left, chunk.size())), &got);
          FAILED(hr))
        return hr;
      // The end of the source ends the copy with S_OK, so a caller may pass a huge cb to copy all
      // the rest.
      if (got == 0) break;
      if (pcbRead) pcbRead->QuadPart += got;
      ULONG put = 0;
      const HRESULT hr = target->Write(chunk.data(), got, &put);
      if (pcbWritten) pcbWritten->QuadPart += put;
      if (FAILED(hr)) return hr;
      left -= got;
    }
    return S_OK;
  }

  // Streams are direct within their storage: nothing to commit or revert.
  HRESULT Commit(DWORD) override { return node_->detached ? STG_E_REVERTED : S_OK; }
  HRESULT Revert() override { return S_OK; }
  // Region locks are not supported. Stat agrees with this, as FillStat leaves grfLocksSupported
  // zero.
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  HRESULT Stat(STATSTG* stat, DWORD flags) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    FillStat(stat, *node_, node_->name, mode_, flags);
    return S_OK;
  }

  // The clone shares the entry, so each sees what the other writes. It starts at the same
  // position, but the two positions then move independently.
  HRESULT Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(doc_->mutex);
    *out = nullptr;
    if (node_->detached) return STG_E_REVERTED;
    *out = new (std::nothrow) StreamImpl(doc_, node_, mode_, position_);
    return *out ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }

 private:
  // Detachment is tested first, so a dropped stream reports STG_E_REVERTED whatever its mode.
  HRESULT CheckWritable() const {
    if (node_->detached) return STG_E_REVERTED;
    return (doc_->writable && HasWriteAccess(mode_)) ? S_OK : STG_E_ACCESSDENIED;
  }

  DocumentPtr doc_;
  // Keeps the entry's memory alive after it has left the tree; the detached flag tells that this
  // happened.
  EntryPtr node_;
  DWORD mode_;
  uint64_t position_;
};

// ---------------------------------------------------------------- enumerator

struct ElementRecord {
  // Kept apart from the STATSTG because Next must allocate a fresh pwcsName for each item it hands
  // out.
  std::u16string name;
  STATSTG stat;  // without name
};

// Walks a list taken when EnumElements was called, so later changes to the storage do not show. It
// holds neither the document nor its entries and therefore does not keep the file open.
class EnumImpl final : public Counted<IEnumSTATSTG> {
 public:
  EnumImpl(std::shared_ptr<const std::vector<ElementRecord>> records, size_t next)
      : records_(std::move(records)), next_(next) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumSTATSTG) {
      *ppv = static_cast<IEnumSTATSTG*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* fetched) override {
    // Only a request for at most one item may omit the count, since S_OK or S_FALSE then says
    // enough.
    if (!rgelt || (celt > 1 && !fetched)) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    ULONG n = 0;
    // With three records, next_ at 2 and celt 5, one item is returned, fetched is 1 and the result
    // is S_FALSE. A celt of 0 gives S_OK.
    for (; n < celt && next_ < records_->size(); ++n, ++next_) {
      const ElementRecord& record = (*records_)[next_];
      rgelt[n] = record.stat;
      rgelt[n].pwcsName = CoTaskString(record.name);
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG celt) override {
    std::lock_guard lock(mutex_);
    // next_ never exceeds the number of records, so this cannot wrap.
    const size_t left = records_->size() - next_;
    next_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }

  HRESULT Reset() override {
    std::lock_guard lock(mutex_);
    next_ = 0;
    return S_OK;
  }

  // The list is constant and can be shared by the clones; only the position is copied.
  HRESULT Clone(IEnumSTATSTG** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    *out = new (std::nothrow) EnumImpl(records_, next_);
    return *out ? S_OK : STG_E_INSUFFICIENTMEMORY;
  }

 private:
  // Guards next_; the records do not change after construction.
  std::mutex mutex_;
  std::shared_ptr<const std::vector<ElementRecord>> records_;
  size_t next_;
};

// ---------------------------------------------------------------- storage

class StorageImpl final : public Counted<IStorage> {
 public:
  StorageImpl(DocumentPtr doc, EntryPtr node, DWORD mode, bool isRoot)
      : doc_(std::move(doc)), node_(std::move(node)), mode_(mode), isRoot_(isRoot) {}

  const EntryPtr& node() const { return node_; }
  const DocumentPtr& document() const { return doc_; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The private id yields the same IStorage pointer, and AsOurs relies on that when it casts
    // back.
    if (riid == IID_IUnknown || riid == IID_IStorage || riid == kStorageImplIid) {
      *ppv = static_cast<IStorage*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** out) override {
    return NewStream(name, mode, out, CheckName);
  }
  // A copy keeps the names of a file written elsewhere.
  HRESULT NewStream(const OLECHAR* name, DWORD mode, IStream** out, NameCheck check) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (HRESULT hr = check(name); FAILED(hr)) return hr;
    if (HRESULT hr = CheckMode(mode); FAILED(hr)) return hr;
    std::lock_guard lock(doc_->mutex);
    EntryPtr entry;
    if (HRESULT hr = CreateElement(name, mode, Entry::Kind::Stream, entry); FAILED(hr)) return hr;
    *out = new StreamImpl(doc_, std::move(entry), mode);
    return S_OK;
  }

  HRESULT OpenStream(const OLECHAR* name, void*, DWORD mode, DWORD, IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (HRESULT hr = CheckExistingName(name); FAILED(hr)) return hr;
    if (HRESULT hr = CheckMode(mode); FAILED(hr)) return hr;
    std::lock_guard lock(doc_->mutex);
    EntryPtr entry;
    if (HRESULT hr = OpenElement(name, mode, Entry::Kind::Stream, entry); FAILED(hr)) return hr;
    *out = new StreamImpl(doc_, std::move(entry), mode);
    return S_OK;
  }

  HRESULT CreateStorage(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStorage** out) override {
    return NewStorage(name, mode, out, CheckName);
  }
  HRESULT NewStorage(const OLECHAR* name, DWORD mode, IStorage** out, NameCheck check) {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (HRESULT hr = check(name); FAILED(hr)) return hr;
    if (HRESULT hr = CheckMode(mode); FAILED(hr)) return hr;
    std::lock_guard lock(doc_->mutex);
    EntryPtr entry;
    if (HRESULT hr = CreateElement(name, mode, Entry::Kind::Storage, entry); FAILED(hr)) return hr;
    *out = new StorageImpl(doc_, std::move(entry), mode, false);
    return S_OK;
  }

  HRESULT OpenStorage(const OLECHAR* name, IStorage*, DWORD mode, SNB, DWORD, IStorage** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (HRESULT hr = CheckExistingName(name); FAILED(hr)) return hr;
    if (HRESULT hr = CheckMode(mode); FAILED(hr)) return hr;
    std::lock_guard lock(doc_->mutex);
    EntryPtr entry;
    if (HRESULT hr = OpenElement(name, mode, Entry::Kind::Storage, entry); FAILED(hr)) return hr;
    *out = new StorageImpl(doc_, std::move(entry), mode, false);
    return S_OK;
  }

  // Merges into the destination: elements there with other names stay, streams of the same name
  // are replaced, and storages of the same name are filled further. A failure stops the copy and
  // leaves what was already copied.
  HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* dest) override {
    if (!dest || (ciidExclude && !rgiidExclude)) return STG_E_INVALIDPOINTER;
    bool skipStorages = false;
    bool skipStreams = false;
    // Only the ids of IStorage and IStream have an effect; others are ignored.
    for (DWORD i = 0; i < ciidExclude; ++i) {
      if (rgiidExclude[i] == IID_IStorage) skipStorages = true;
      if (rgiidExclude[i] == IID_IStream) skipStreams = true;
    }
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    // A destination inside this storage, or this storage itself, would add elements to the very
    // tree being walked.
    if (HRESULT hr = RefuseCopyIntoSelf(dest); FAILED(hr)) return hr;
    if (HRESULT hr = dest->SetClass(node_->clsid); FAILED(hr)) return hr;
    // Walks a list of shared pointers and not the map, so calls into the destination may change
    // this storage without breaking the loop or freeing an entry in use.
    for (const EntryPtr& child : Children()) {
      if (InSnb(snbExclude, child->name)) continue;
      if (child->IsStorage() ? skipStorages : skipStreams) continue;
      if (HRESULT hr = CopyEntry(*child, child->name, dest); FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT MoveElementTo(const OLECHAR* name, IStorage* dest, const OLECHAR* newName, DWORD flags) override {
    if (!dest) return STG_E_INVALIDPOINTER;
    if (HRESULT hr = CheckExistingName(name); FAILED(hr)) return hr;
    if (HRESULT hr = CheckName(newName); FAILED(hr)) return hr;
    if (flags != STGMOVE_MOVE && flags != STGMOVE_COPY) return STG_E_INVALIDFLAG;
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    // The string_view lets the map be searched without building a string for the key.
    auto it = node_->children.find(std::u16string_view(name));
    if (it == node_->children.end()) return STG_E_FILENOTFOUND;
    // Its own reference keeps the source alive while the destination is being changed.
    const EntryPtr source = it->second;
    // Compares entries and not objects, since two StorageImpl objects can stand for the same
    // storage. A move within one storage becomes a rename, which keeps the entry and whatever is
    // open on it.
    if (StorageImpl* ours = AsOurs(dest); ours && ours->node_ == node_) {
      if (flags == STGMOVE_MOVE) return RenameElement(name, newName);
      // Copying an element onto its own name is refused: CopyEntry creates streams with
      // STGM_CREATE, which would detach the source.
      return cfb::CompareNames(name, newName) == 0 ? STG_E_ACCESSDENIED : CopyEntry(*source, newName, dest);
    }
    if (source->IsStorage()) {
      // A storage cannot be placed in itself or below itself. A stream has no subtree, so it needs
      // no such test.
      if (StorageImpl* ours = AsOurs(dest); ours && Contains(*source, ours->node_.get()))
        return STG_E_ACCESSDENIED;
    }
    // A move is a copy followed by removal, so a failed copy leaves the source in place.
    if (HRESULT hr = CopyEntry(*source, newName, dest); FAILED(hr)) return hr;
    return flags == STGMOVE_MOVE ? DestroyElement(name) : S_OK;
  }

  HRESULT Commit(DWORD) override {
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    if (!doc_->writable) return STG_E_ACCESSDENIED;
    // Below a transacted root, changes wait for the root's commit.
    if (!isRoot_ && doc_->transacted) return S_OK;
    // In direct mode a commit on any storage writes the whole file, not only that storage's part.
    return doc_->Commit();
  }

  HRESULT Revert() override {
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    // Only the root can go back to the committed tree; on a child this succeeds without doing
    // anything.
    return isRoot_ ? doc_->Revert() : S_OK;
  }

  // Copies names and data out under the lock, which gives the enumerator a fixed list to work on.
  HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    try {
      auto records = std::make_shared<std::vector<ElementRecord>>();
      records->reserve(node_->children.size());
      for (const auto& [name, child] : node_->children) {
        ElementRecord record{child->name, {}};
        // STATFLAG_NONAME keeps pwcsName null; a string allocated here would need an owner to free
        // it.
        FillStat(&record.stat, *child, {}, 0, STATFLAG_NONAME);
        records->push_back(std::move(record));
      }
      *out = new EnumImpl(std::move(records), 0);
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }

  HRESULT DestroyElement(const OLECHAR* name) override {
    if (HRESULT hr = CheckExistingName(name); FAILED(hr)) return hr;
    std::lock_guard lock(doc_->mutex);
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    auto it = node_->children.find(std::u16string_view(name));
    if (it == node_->children.end()) return STG_E_FILENOTFOUND;
    // Detach comes before erase because the map may hold the last reference, and erase makes the
    // iterator invalid.
    cfb::Detach(*it->second);
    node_->children.erase(it);
    Touch();
    return S_OK;
  }

  HRESULT RenameElement(const OLECHAR* oldName, const OLECHAR* newName) override {
    if (HRESULT hr = CheckExistingName(oldName); FAILED(hr)) return hr;
    if (HRESULT hr = CheckName(newName); FAILED(hr)) return hr;
    std::lock_guard lock(doc_->mutex);
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    auto it = node_->children.find(std::u16string_view(oldName));
    if (it == node_->children.end()) return STG_E_FILENOTFOUND;
    auto other = node_->children.find(std::u16string_view(newName));
    // The new name may find the entry being renamed itself, for example when both names are equal.
    // Only a different entry blocks the rename.
    if (other != node_->children.end() && other != it) return STG_E_ACCESSDENIED;
    // A map key cannot be changed in place. Taking the node out and putting it back keeps the same
    // Entry, so open streams and storages go on working.
    auto handle = node_->children.extract(it);
    handle.key() = newName;
    // Key and entry name must stay equal: lookups use the key, while Stat and enumeration report
    // the name.
    handle.mapped()->name = newName;
    node_->children.insert(std::move(handle));
    Touch();
    return S_OK;
  }

  // A null name means this storage itself. The access time is ignored, and a null time pointer
  // leaves that time as it is.
  HRESULT SetElementTimes(const OLECHAR* name, const FILETIME* ctime, const FILETIME*, const FILETIME* mtime) override {
    std::lock_guard lock(doc_->mutex);
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    Entry* target = node_.get();
    if (name) {
      if (HRESULT hr = CheckExistingName(name); FAILED(hr)) return hr;
      auto it = node_->children.find(std::u16string_view(name));
      if (it == node_->children.end()) return STG_E_FILENOTFOUND;
      target = it->second.get();
    }
    if (ctime) target->created = win::FileTimeToTicks(*ctime);
    if (mtime) target->modified = win::FileTimeToTicks(*mtime);
    // Changed and not Touch, because Touch would overwrite a modification time that was just set
    // on this storage.
    doc_->Changed();
    return S_OK;
  }

  HRESULT SetClass(REFCLSID clsid) override {
    std::lock_guard lock(doc_->mutex);
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    node_->clsid = clsid;
    doc_->Changed();
    return S_OK;
  }

  HRESULT SetStateBits(DWORD bits, DWORD mask) override {
    std::lock_guard lock(doc_->mutex);
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    // Only bits in the mask change: state 0x0F with bits 0x30 and mask 0x3C keeps 0x03 and becomes
    // 0x33.
    node_->stateBits = (node_->stateBits & ~mask) | (bits & mask);
    doc_->Changed();
    return S_OK;
  }

  HRESULT Stat(STATSTG* stat, DWORD flags) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(doc_->mutex);
    if (node_->detached) return STG_E_REVERTED;
    // The root reports the path of the file; other storages report their name in the tree.
    const std::u16string name = isRoot_ ? win::Utf8ToUtf16(doc_->file.path()) : node_->name;
    FillStat(stat, *node_, name, mode_, flags);
    return S_OK;
  }

 private:
  HRESULT CheckWritable() const {
    if (node_->detached) return STG_E_REVERTED;
    return (doc_->writable && HasWriteAccess(mode_)) ? S_OK : STG_E_ACCESSDENIED;
  }

  // Used when the set of children or their names change, which counts as a modification of this
  // storage.
  void Touch() {
    node_->modified = NowTicks();
    doc_->Changed();
  }

  std::vector<EntryPtr> Children() const {
    std::vector<EntryPtr> children;
    children.reserve(node_->children.size());
    for (const auto& [name, child] : node_->children) children.push_back(child);
    return children;
  }

  // The caller holds the lock and has checked name and mode. On success the new entry is both in
  // the tree and in the output argument.
  HRESULT CreateElement(const OLECHAR* name, DWORD mode, Entry::Kind kind, EntryPtr& entry) {
    if (HRESULT hr = CheckWritable(); FAILED(hr)) return hr;
    auto it = node_->children.find(std::u16string_view(name));
    if (it != node_->children.end()) {
      // STGM_CREATE replaces an existing element of either kind, a storage together with
      // everything below it.
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      cfb::Detach(*it->second);
      node_->children.erase(it);
    }
    entry = std::make_shared<Entry>();
    entry->kind = kind;
    entry->name = name;
    // Only storages get times here; those of a stream stay as Entry sets them.
    if (kind == Entry::Kind::Storage) entry->created = entry->modified = NowTicks();
    node_->children.emplace(entry->name, entry);
    Touch();
    return S_OK;
  }

  HRESULT OpenElement(const OLECHAR* name, DWORD mode, Entry::Kind kind, EntryPtr& entry) const {
    if (node_->detached) return STG_E_REVERTED;
    if (mode & STGM_CREATE) return STG_E_INVALIDFLAG;
    auto it = node_->children.find(std::u16string_view(name));
    // An element of the other kind counts as not found.
    if (it == node_->children.end() || it->second->kind != kind) return STG_E_FILENOTFOUND;
    // An element cannot be opened with more rights than this storage has: asking for write access
    // needs a writable document and a writable parent.
    if (HasWriteAccess(mode) && !(doc_->writable && HasWriteAccess(mode_))) return STG_E_ACCESSDENIED;
    entry = it->second;
    return S_OK;
  }

  // Returns null for a storage of another implementation. The result is borrowed and valid only
  // while the caller holds its own reference.
  static StorageImpl* AsOurs(IStorage* storage) {
    void* ours = nullptr;
    if (FAILED(storage->QueryInterface(kStorageImplIid, &ours))) return nullptr;
    // The void pointer was made from an IStorage pointer, so it must pass through that type again
    // before the cast down.
    auto* impl = static_cast<StorageImpl*>(static_cast<IStorage*>(ours));
    impl->Release();  // the caller holds it
    return impl;
  }

  // Compares addresses and counts the tree's own top entry as contained. The explicit work list
  // avoids recursion on deep trees.
  static bool Contains(const Entry& tree, const Entry* wanted) {
    std::vector<const Entry*> work{&tree};
    while (!work.empty()) {
      const Entry* e = work.back();
      work.pop_back();
      if (e == wanted) return true;
      for (const auto& [name, child] : e->children) work.push_back(child.get());
    }
    return false;
  }

  HRESULT RefuseCopyIntoSelf(IStorage* dest) const {
    StorageImpl* ours = AsOurs(dest);
    // Only our own storages can be recognised; a foreign destination is let through.
    return (ours && Contains(*node_, ours->node_.get())) ? STG_E_ACCESSDENIED : S_OK;
  }

  // Copies through the destination's interface, so that any IStorage can
  // receive the copy.
  static HRESULT CopyEntry(const Entry& source, const std::u16string& name, IStorage* dest) {
    // Windows requires exclusive sharing for elements opened inside a storage, so a foreign
    // destination gets that mode too.
    constexpr DWORD kMode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    if (!source.IsStorage()) {
      IStream* stream = nullptr;
      StorageImpl* ours = AsOurs(dest);
      // Our own storage accepts names that can be read but not newly created, so files written
      // elsewhere copy completely. A foreign storage applies its own rules.
      if (HRESULT hr = ours ? ours->NewStream(name.c_str(), kMode | STGM_CREATE, &stream, CheckExistingName)
                            : dest->CreateStream(name.c_str(), kMode | STGM_CREATE, 0, 0, &stream);
          FAILED(hr))
        return hr;
      HRESULT hr = S_OK;
      // An empty stream is still created, but nothing is written to it.
      for (size_t at = 0; at < source.data.size() && SUCCEEDED(hr); at += kCopyChunk) {
        const ULONG n = static_cast<ULONG>(std::min(kCopyChunk, source.data.size() - at));
        ULONG written = 0;
        hr = stream->Write(source.data.data() + at, n, &written);
        // A short write that reports success would leave a truncated copy, so it is turned into an
        // error.
        if (SUCCEEDED(hr) && written != n) hr = STG_E_WRITEFAULT;
      }
      stream->Release();
      return hr;
    }
    IStorage* storage = nullptr;
    // A storage of that name is opened and merged into. If it cannot be opened, for example
    // because a stream has the name, STGM_CREATE replaces whatever is there.
    if (FAILED(dest->OpenStorage(name.c_str(), nullptr, kMode, nullptr, 0, &storage))) {
      StorageImpl* ours = AsOurs(dest);
      if (HRESULT hr = ours ? ours->NewStorage(name.c_str(), kMode | STGM_CREATE, &storage, CheckExistingName)
                            : dest->CreateStorage(name.c_str(), kMode | STGM_CREATE, 0, 0, &storage);
          FAILED(hr))
        return hr;
    }
    HRESULT hr = storage->SetClass(source.clsid);
    // The full mask makes the bits equal to the source, clearing any that the destination had
    // before.
    if (SUCCEEDED(hr)) hr = storage->SetStateBits(source.stateBits, 0xFFFFFFFFu);
    // Recursion follows the depth of the tree. The first failure ends the loop, and the storage is
    // released on that path too.
    for (auto it = source.children.begin(); it != source.children.end() && SUCCEEDED(hr); ++it)
      hr = CopyEntry(*it->second, it->second->name, storage);
    storage->Release();
    return hr;
  }

  DocumentPtr doc_;
  EntryPtr node_;
  DWORD mode_;
  // Decides whether Revert acts, whether Commit writes in transacted mode, and which name Stat
  // reports.
  bool isRoot_;
};

// The new object's first reference goes to the caller, and through it the document stays alive
// after the opening function returns.
HRESULT NewRoot(const DocumentPtr& doc, IStorage** out) {
  *out = new StorageImpl(doc, doc->root, doc->mode, true);
  return S_OK;
}

// The file's bytes as the only stream of a new tree.
HRESULT Convert(Document& doc) {
  auto contents = std::make_shared<Entry>();
  contents->kind = Entry::Kind::Stream;
  contents->name = kConvertedStreamName;
  // Both failures return before the tree is changed, and the size limit is the same one that Write
  // enforces.
  if (HRESULT hr = doc.file.ReadAll(contents->data); FAILED(hr)) return hr;
  if (contents->data.size() > cfb::kMaxStreamSize) return STG_E_MEDIUMFULL;
  // emplace receives references, and the pair builds its key before its value, so the name is
  // copied before the pointer is moved away.
  doc.root->children.emplace(contents->name, std::move(contents));
  return S_OK;
}

// Even an empty document is a valid compound file with just a root, so a newly created file
// matches its tree from the start.
std::vector<uint8_t> EmptyFile() { return cfb::Serialize(Entry{}); }

}  // namespace
}  // namespace nimbrel::storage

using namespace nimbrel::storage;

HRESULT StgCreateDocfile(const OLECHAR* pwcsName, DWORD grfMode, DWORD, IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (HRESULT hr = CheckMode(grfMode); FAILED(hr)) return hr;
  const bool convert = (grfMode & STGM_CONVERT) != 0;
  // The document stays clean until Begin, so an early return below writes no tree to the file.
  auto doc = std::make_shared<Document>();
  doc->mode = grfMode;
  doc->transacted = (grfMode & STGM_TRANSACTED) != 0;
  doc->writable = HasWriteAccess(grfMode);
  doc->deleteOnRelease = (grfMode & STGM_DELETEONRELEASE) != 0;
  // Read-only access makes sense only for a conversion, which can show existing bytes as a storage
  // without writing.
  if (!doc->writable && !convert) return STG_E_INVALIDFLAG;
  const ShareMode share = ShareModeFromStgm(grfMode);

  if (!pwcsName) {
    // A temporary file has no earlier contents to convert.
    if (convert) return STG_E_INVALIDPARAMETER;
    if (HRESULT hr = doc->file.CreateTemporary(share, EmptyFile()); FAILED(hr)) return hr;
    // A file without a name is deleted on release even if the caller did not ask for it.
    doc->deleteOnRelease = true;
    doc->Begin(true);
    return NewRoot(doc, ppstgOpen);
  }
  const std::string path = NativePath(pwcsName);
  if (doc->writable) {
    // Creation is tried first, and its error tells whether the path is taken. With STGM_CONVERT
    // and no existing file, the result is an ordinary empty storage and S_OK, not STG_S_CONVERTED.
    const HRESULT hr = doc->file.CreateNew(path, share, EmptyFile());
    if (SUCCEEDED(hr)) {
      doc->Begin(true);
      return NewRoot(doc, ppstgOpen);
    }
    if (hr != STG_E_FILEALREADYEXISTS) return hr;
    if (!(grfMode & (STGM_CREATE | STGM_CONVERT))) return STG_E_FILEALREADYEXISTS;
  }
  // An existing file, replaced (STGM_CREATE) or converted: its bytes stay
  // until the new tree is written.
  if (HRESULT hr = doc->file.Open(path, share); FAILED(hr)) return hr;
  HRESULT result = S_OK;
  if (convert) {
    if (HRESULT hr = Convert(*doc); FAILED(hr)) return hr;
    result = STG_S_CONVERTED;
  }
  // The file still holds the old bytes, so the tree starts dirty and is written by Commit or, in
  // direct writable mode, at the last release.
  doc->Begin(false);
  NewRoot(doc, ppstgOpen);
  // STG_S_CONVERTED is a success code, so callers must test with SUCCEEDED and not compare with
  // S_OK.
  return result;
}

HRESULT StgOpenStorage(const OLECHAR* pwcsName, IStorage*, DWORD grfMode, SNB snbExclude, DWORD,
                       IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (!pwcsName) return STG_E_INVALIDNAME;
  if (HRESULT hr = CheckMode(grfMode); FAILED(hr)) return hr;
  if (grfMode & STGM_CREATE) return STG_E_INVALIDFLAG;
  auto doc = std::make_shared<Document>();
  doc->mode = grfMode;
  doc->transacted = (grfMode & STGM_TRANSACTED) != 0;
  doc->writable = HasWriteAccess(grfMode);
  doc->deleteOnRelease = (grfMode & STGM_DELETEONRELEASE) != 0;
  if (HRESULT hr = doc->file.Open(NativePath(pwcsName), ShareModeFromStgm(grfMode)); FAILED(hr)) return hr;
  std::vector<uint8_t> bytes;
  if (HRESULT hr = doc->file.ReadAll(bytes); FAILED(hr)) return hr;
  HRESULT result = S_OK;
  // STGM_CONVERT affects only a file without the compound file signature; a file that has it is
  // parsed as usual.
  if ((grfMode & STGM_CONVERT) && !nimbrel::cfb::HasSignature(bytes.data(), bytes.size())) {
    // Convert reads the file again into its own entry, so dropping this copy first avoids holding
    // the contents twice.
    bytes.clear();
    if (HRESULT hr = Convert(*doc); FAILED(hr)) return hr;
    result = STG_S_CONVERTED;
  } else {
    if (HRESULT hr = nimbrel::cfb::Parse(bytes.data(), bytes.size(), *doc->root); FAILED(hr)) return hr;
    // Excluded elements open empty.
    for (auto& [name, child] : doc->root->children) {
      if (!InSnb(snbExclude, name)) continue;
      // An excluded element keeps its kind, name and class but loses its data or children.
      // Assigning through the reference replaces the entry and leaves the map key as it is.
      nimbrel::cfb::Detach(*child);
      auto empty = std::make_shared<nimbrel::cfb::Entry>();
      empty->kind = child->kind;
      empty->name = child->name;
      empty->clsid = child->clsid;
      child = std::move(empty);
    }
  }
  // S_OK here means that the tree was parsed; a converted tree is not in the file yet and starts
  // dirty.
  doc->Begin(result == S_OK);
  NewRoot(doc, ppstgOpen);
  return result;
}

// Looks only at the signature, so S_OK does not promise that the file can be parsed. S_FALSE is a
// success code too, so the answer must be compared with S_OK.
HRESULT StgIsStorageFile(const OLECHAR* pwcsName) {
  if (!pwcsName) return STG_E_INVALIDNAME;
  const int fd = ::open(NativePath(pwcsName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HresultFromErrno(errno, STG_E_FILENOTFOUND);
  uint8_t head[8];
  size_t got = 0;
  // read may return fewer bytes than asked for or be interrupted by a signal, hence the loop. End
  // of file and other errors end it.
  while (got < sizeof(head)) {
    const ssize_t n = ::read(fd, head + got, sizeof(head) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Passes the number of bytes really read, so the unset rest of head does not count for a short
  // file.
  return nimbrel::cfb::HasSignature(head, got) ? S_OK : S_FALSE;
}
