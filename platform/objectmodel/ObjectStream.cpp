// The object stream class: byte pass-through to the wrapped stream, object
// records with a shared-object table, and the document version.
#include "platform/objectmodel/ObjectStream.h"

#include <mutex>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/plinthos/LoadDepth.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/StreamVersion.h"

namespace nimbrel::om {
namespace {

// Each record starts with one of these tags. Null stands alone, new is followed by the class id
// and the object's own state, and shared by the object's index in the table.
constexpr uint32_t kTagNull = 0;
constexpr uint32_t kTagNew = 1;
constexpr uint32_t kTagShared = 2;

// Identity of an object: its IUnknown pointer.
IUnknown* Identity(IUnknown* obj) {
  IUnknown* unk = nullptr;
  if (obj == nullptr || FAILED(obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)))) return nullptr;
  unk->Release();  // the object stays alive through the caller's reference
  return unk;
}

// Saving and loading pass this object, not the wrapped stream, to the persisted objects, so nested
// objects write and read their records through the same tables. Writing and reading number objects
// separately, each from 0 in the order their records begin, which is what makes a written index
// match on reading.
class ObjectStream final : public IObjectStream, public IDocumentVersion {
 public:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IObjectStream::kIID || riid == IID_IStream || riid == IID_ISequentialStream)
      return static_cast<IObjectStream*>(this);
    if (riid == IDocumentVersion::kIID) return static_cast<IDocumentVersion*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN

  ~ObjectStream() { SysFreeString(m_fileVersion); }

  // ---- ISequentialStream / IStream: the wrapped stream's bytes.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    // Wrapped returns a counted copy, so the stream stays alive through the call even if
    // putref_Stream replaces it meanwhile, and the lock is not held during the transfer.
    Ref<IStream> s = Wrapped();
    // Cleared first so that the caller sees 0 bytes when no stream is set.
    if (pcbRead != nullptr) *pcbRead = 0;
    return s ? s->Read(pv, cb, pcbRead) : E_UNEXPECTED;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    Ref<IStream> s = Wrapped();
    if (pcbWritten != nullptr) *pcbWritten = 0;
    return s ? s->Write(pv, cb, pcbWritten) : E_UNEXPECTED;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
    Ref<IStream> s = Wrapped();
    return s ? s->Seek(move, origin, pos) : E_UNEXPECTED;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    Ref<IStream> s = Wrapped();
    return s ? s->SetSize(size) : E_UNEXPECTED;
  }
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
    Ref<IStream> s = Wrapped();
    return s ? s->CopyTo(target, cb, read, written) : E_UNEXPECTED;
  }
  HRESULT Commit(DWORD flags) override {
    Ref<IStream> s = Wrapped();
    return s ? s->Commit(flags) : E_UNEXPECTED;
  }
  HRESULT Revert() override {
    Ref<IStream> s = Wrapped();
    return s ? s->Revert() : E_UNEXPECTED;
  }
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
    Ref<IStream> s = Wrapped();
    return s ? s->LockRegion(offset, cb, type) : E_UNEXPECTED;
  }
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
    Ref<IStream> s = Wrapped();
    return s ? s->UnlockRegion(offset, cb, type) : E_UNEXPECTED;
  }
  HRESULT Stat(STATSTG* stat, DWORD flags) override {
    Ref<IStream> s = Wrapped();
    return s ? s->Stat(stat, flags) : E_UNEXPECTED;
  }
  // A clone of the wrapped stream (a plain stream: records need the table).
  HRESULT Clone(IStream** clone) override {
    if (clone == nullptr) return E_POINTER;
    *clone = nullptr;
    Ref<IStream> s = Wrapped();
    return s ? s->Clone(clone) : E_UNEXPECTED;
  }

  // ---- IObjectStream
  HRESULT putref_Stream(IStream* stream) override {
    std::lock_guard lock(m_mutex);
    m_stream = Ref<IStream>(stream);
    // Indices have meaning only among the records of one stream, so both tables start again at 0.
    // This happens even when the same stream is set a second time.
    m_written.clear();
    m_read.clear();
    return S_OK;
  }
  HRESULT get_Stream(IStream** stream) override {
    if (stream == nullptr) return E_POINTER;
    Wrapped().CopyTo(stream);
    return *stream != nullptr ? S_OK : S_FALSE;
  }

  // Writes a null, shared or new record. An object must answer IPersistStream, or nothing is
  // written and E_NOINTERFACE comes back.
  HRESULT SaveObject(IUnknown* obj) override {
    if (!Wrapped()) return E_UNEXPECTED;
    if (obj == nullptr) return PlinStreamWrite(this, kTagNull);
    IUnknown* id = Identity(obj);
    Ref<IPersistStream> persist = QueryAs<IPersistStream>(obj);
    if (id == nullptr || !persist) return E_NOINTERFACE;
    // The position in the table is the index written: the third distinct object has index 2.
    for (size_t i = 0; i < m_written.size(); ++i) {
      if (m_written[i].get() == id) {
        HRESULT hr = PlinStreamWrite(this, kTagShared);
        if (SUCCEEDED(hr)) hr = PlinStreamWrite(this, static_cast<uint32_t>(i));
        return hr;
      }
    }
    CLSID clsid{};
    // Asked before the tag goes out, so an object that cannot name its class leaves the stream
    // untouched.
    HRESULT hr = persist->GetClassID(&clsid);
    if (FAILED(hr)) return hr;
    hr = PlinStreamWrite(this, kTagNew);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(this, clsid);
    if (FAILED(hr)) return hr;
    // Entered before Save so that the object's number precedes those of its members: if A holds B,
    // A is 0 and B is 1, the order in which LoadInto takes slots. It also ends the recursion when
    // a member refers back to this object, since that is written as a shared record.
    m_written.emplace_back(id);
    hr = persist->Save(this, TRUE);
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT LoadObject(REFIID iid, IUnknown* outer, void** obj) override {
    if (obj == nullptr) return E_POINTER;
    *obj = nullptr;
    if (!Wrapped()) return E_UNEXPECTED;
    // An object's Load may come back here for its members, so the guard lives until the method
    // returns. Past its limit the load stops before reading a tag.
    LoadDepthGuard depth;
    if (depth.TooDeep()) return STG_E_DOCFILECORRUPT;
    uint32_t tag = 0;
    HRESULT hr = PlinStreamRead(this, &tag);
    if (FAILED(hr)) return hr;
    // A recorded null is a success: *obj stays null, and S_FALSE tells it apart from an object.
    if (tag == kTagNull) return S_FALSE;
    if (tag == kTagShared) {
      uint32_t index = 0;
      hr = PlinStreamRead(this, &index);
      if (FAILED(hr)) return hr;
      if (!Finished(index)) return E_FAIL;
      // The caller gets a new reference to the object loaded earlier, under whichever interface it
      // asks for now.
      return m_read[index].object->QueryInterface(iid, obj);
    }
    if (tag != kTagNew) return E_FAIL;
    CLSID clsid{};
    hr = PlinStreamRead(this, &clsid);
    if (FAILED(hr)) return hr;
    Ref<IUnknown> created;
    // Created as IUnknown because COM allows no other interface when there is an outer object; the
    // asked one is queried after the load.
    hr = PlinCreateInstance(clsid, outer, CLSCTX_ALL, IID_IUnknown, created.put_void());
    if (FAILED(hr)) return hr;
    Ref<IPersistStream> persist = QueryAs<IPersistStream>(created.get());
    if (!persist) return E_NOINTERFACE;
    hr = LoadInto(created.get(), persist.get());
    if (FAILED(hr)) return hr;
    hr = created->QueryInterface(iid, obj);
    // Other success codes are folded into S_OK, as S_FALSE is kept for the null record.
    return FAILED(hr) ? hr : S_OK;
  }

  // Reads a record into an object the caller already has instead of creating one. A null record
  // gives S_FALSE and leaves the object as it was.
  HRESULT ReplaceObject(IUnknown* obj) override {
    if (obj == nullptr) return E_POINTER;
    if (!Wrapped()) return E_UNEXPECTED;
    Ref<IPersistStream> persist = QueryAs<IPersistStream>(obj);
    IUnknown* id = Identity(obj);
    if (!persist || id == nullptr) return E_NOINTERFACE;
    LoadDepthGuard depth;
    if (depth.TooDeep()) return STG_E_DOCFILECORRUPT;
    uint32_t tag = 0;
    HRESULT hr = PlinStreamRead(this, &tag);
    if (FAILED(hr)) return hr;
    if (tag == kTagNull) return S_FALSE;
    if (tag == kTagShared) {
      uint32_t index = 0;
      hr = PlinStreamRead(this, &index);
      if (FAILED(hr)) return hr;
      // A shared record has no state to load, so it succeeds only if it names this very object.
      return Finished(index) && m_read[index].object.get() == id ? S_OK : E_FAIL;
    }
    if (tag != kTagNew) return E_FAIL;
    CLSID recorded{}, own{};
    hr = PlinStreamRead(this, &recorded);
    if (FAILED(hr)) return hr;
    // The state that follows was laid out by the recorded class. A mismatch ends here, before a
    // slot is taken or the object is changed.
    if (FAILED(persist->GetClassID(&own)) || !(own == recorded)) return E_FAIL;
    hr = LoadInto(id, persist.get());
    return FAILED(hr) ? hr : S_OK;
  }

  HRESULT put_FileVersion(BSTR version) override {
    // Copied before the old text is freed, so a failed allocation keeps the previous version. A
    // null version is stored as an empty string.
    BSTR copy = SysAllocStringLen(version, SysStringLen(version));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::lock_guard lock(m_mutex);
    SysFreeString(m_fileVersion);
    m_fileVersion = copy;
    return S_OK;
  }
  HRESULT get_FileVersion(BSTR* version) override {
    if (version == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *version = SysAllocStringLen(m_fileVersion, SysStringLen(m_fileVersion));
    return *version != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // ---- IDocumentVersion
  HRESULT put_DocumentVersion(LONG version) override {
    m_documentVersion = version;
    return S_OK;
  }
  HRESULT get_DocumentVersion(LONG* version) override {
    if (version == nullptr) return E_POINTER;
    *version = m_documentVersion;
    return S_OK;
  }

 private:
  Ref<IStream> Wrapped() {
    std::lock_guard lock(m_mutex);
    return m_stream;
  }

  // Reads the state of obj into it under the next slot of the table. The slot
  // is taken first so that the records keep their numbering, but it counts
  // only once the load has finished: a reference to an object still loading
  // would make it hold itself, a cycle never freed. A failed load leaves the
  // slot empty.
  HRESULT LoadInto(IUnknown* id, IPersistStream* persist) {
    const size_t index = m_read.size();
    m_read.push_back(ReadSlot{Ref<IUnknown>(id), false});
    const HRESULT hr = persist->Load(this);
    // Load may have called putref_Stream, which empties the table, so the slot is looked up again
    // by index. Nested loads can also move the slots, which rules out keeping a reference to one.
    if (index < m_read.size()) {
      if (FAILED(hr)) m_read[index].object = Ref<IUnknown>();
      m_read[index].finished = SUCCEEDED(hr);
    }
    return hr;
  }
  // False for an index past the end, an object still loading and a slot emptied by a failed load,
  // so a damaged index is refused before the table is read.
  bool Finished(uint32_t index) const {
    return index < m_read.size() && m_read[index].finished && m_read[index].object;
  }

  struct ReadSlot {
    Ref<IUnknown> object;
    bool finished;
  };

  std::mutex m_mutex;  // guards the wrapped stream and the version text
  Ref<IStream> m_stream;
  // Objects written since the stream was set, by index (their identities,
  // held so that an address is never reused for another object meanwhile).
  std::vector<Ref<IUnknown>> m_written;
  // Objects read since the stream was set, by index (empty after a failure).
  std::vector<ReadSlot> m_read;
  BSTR m_fileVersion = nullptr;
  std::atomic<LONG> m_documentVersion{kCurrentDocumentVersionValue};
};

}  // namespace

void RegisterObjectStreamClasses() {
  static std::once_flag once;
  // Later calls do nothing, so the class is registered once however often this runs.
  std::call_once(once, [] { RegisterCreatable<ObjectStream>(CLSID_ObjectStream); });
}

}  // namespace nimbrel::om
