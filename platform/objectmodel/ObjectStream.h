#pragma once
// The object model's object stream: a stream that wraps one storage stream
// at a time and writes and reads whole objects through it, keeping shared
// objects shared. Documents, layer files, symbol files and the tile loader's
// reader copies go through it. The base library's SaveObject and LoadObject
// (platform/plinthos/ObjectStream.h) hand over to slots 16 and 17 when the
// stream they are given is an object stream, so objects that persist other
// objects inside their own Save and Load keep the sharing too.
//
// Framing (little-endian; ours, kept stable). Slots 3-13 pass bytes through
// to the wrapped stream unchanged. An object record written by slot 16 is:
//
//   u32 tag
//     0  null object: nothing follows.
//     1  new object: the class id (16 bytes, Windows GUID layout), then the
//        object's own IPersistStream::Save bytes (written into the object
//        stream, so nested records follow the same framing). The object
//        takes the next index of the stream's shared-object table (0, 1, ...)
//        before its bytes are written, so an object that reaches itself
//        through its members is written as a reference.
//     2  shared object: u32 index of an object written earlier in the same
//        wrapped stream. On reading, the index must name an object whose
//        own record has been read whole: a reference to an object still
//        loading (the object reaching itself) fails with E_FAIL, since the
//        loaded object would hold itself and never be freed.
//
// The table of shared objects belongs to the wrapped stream: setting a
// stream (slot 14) starts a new, empty table for writing and for reading.
// Records are read in the order they were written; a reader that skips a
// record by other means loses the numbering. A damaged record (unknown tag,
// an index not yet defined, a short stream, an unknown class) fails with an
// HRESULT and creates nothing of ours beyond what was read before it; records
// nested deeper than kMaxLoadDepth (platform/plinthos/LoadDepth.h) fail with
// STG_E_DOCFILECORRUPT.
//
// A write that fails part-way leaves the wrapped stream without a usable
// record; callers revert or discard it. One object stream serves one thread
// at a time (the documents, layer files and loader copies each make their
// own).
//
// Class ids read from a stream are only ever created through
// PlinCreateInstance, which knows the classes registered in this process.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_ObjectStream = MakeGuid("043731D0-A7CF-11D1-8BD1-080009EE4E41");

struct IObjectStream : IStream {
  NIMBREL_IID("18A45BA7-1266-11D1-86AD-0000F8751720")
  // Slot 14: wraps stream (null unwraps) and starts a new shared-object table.
  virtual HRESULT putref_Stream(IStream* stream) = 0;
  // Slot 15: the wrapped stream (new reference; null and S_FALSE when none).
  virtual HRESULT get_Stream(IStream** stream) = 0;
  // Slot 16: writes obj (null writes the null record). E_NOINTERFACE for an
  // object without IPersistStream; the object's dirty flag is cleared.
  virtual HRESULT SaveObject(IUnknown* obj) = 0;
  // Slot 17: reads one record and asks its object for iid. A null record
  // gives S_FALSE and a null *obj. outer is handed to the creation (our
  // classes refuse aggregation).
  virtual HRESULT LoadObject(REFIID iid, IUnknown* outer, void** obj) = 0;
  // Slot 18: reads one record's persisted state into obj, which must be of
  // the recorded class (else E_FAIL, nothing read beyond the class id); obj
  // then stands for that record's index. A shared-object record succeeds
  // only when it names obj itself; a null record gives S_FALSE.
  virtual HRESULT ReplaceObject(IUnknown* obj) = 0;
  // Slot 19: the version text of the file being read ("10.6"); kept for the
  // objects that want to know it.
  virtual HRESULT put_FileVersion(BSTR version) = 0;
  // Slot 20: the version text given through slot 19 (empty when none).
  virtual HRESULT get_FileVersion(BSTR* version) = 0;
};

// The document release an object stream writes for or was read from, as the
// product release value (370: the current release; see
// platform/plinthos/StreamVersion.h for the releases).
struct IDocumentVersion : IUnknown {
  NIMBREL_IID("ECC43C55-0148-4EC1-BF87-B9A183C5DC98")
  virtual HRESULT put_DocumentVersion(LONG version) = 0;   // 3
  virtual HRESULT get_DocumentVersion(LONG* version) = 0;  // 4
};

namespace nimbrel::om {

// Registers the object stream class with PlinCreateInstance (once per process).
void RegisterObjectStreamClasses();

}  // namespace nimbrel::om
