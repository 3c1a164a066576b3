#pragma once
// Object persistence over a stream. On a plain stream an object is written
// as its class id (16 bytes, the Windows GUID layout) followed by the bytes
// of its own IPersistStream::Save, and read back by creating the class by id
// (PlinCreateInstance) and letting it Load the bytes; a null object is the
// null class id. On an object stream (platform/objectmodel/ObjectStream.h)
// both hand over to the object stream, which keeps shared objects shared and
// frames its records itself. Saving into a memory stream and loading from it
// makes a working copy of an object (the per-thread copies of the data
// sources).
#include "platform/com/ComTypes.h"

// Saves obj into stream. A null obj writes a null object. E_POINTER for a
// null stream, E_NOINTERFACE for an object that cannot persist itself, else
// the write's or the object's failure. clearDirty goes to the object's Save
// (an object stream always clears it).
HRESULT SaveObject(IStream* stream, IUnknown* obj, BOOL clearDirty = TRUE);
// Reads one object written by SaveObject and asks it for iid into *ppv (null
// on any failure). A null object gives S_FALSE and a null *ppv. A stream that
// ends early gives STG_E_READFAULT; a class not registered in this process
// REGDB_E_CLASSNOTREG (nothing is created then); objects nested deeper than
// kMaxLoadDepth (platform/plinthos/LoadDepth.h) STG_E_DOCFILECORRUPT.
HRESULT LoadObject(IStream* stream, REFIID iid, void** ppv);

// A new, empty memory stream positioned at 0 (one reference for the caller).
HRESULT CreateMemoryStream(IStream** stream);

// Writes all n bytes: S_OK, or the write's failure (STG_E_WRITEFAULT for a
// short write). E_POINTER for a null stream or null bytes with n > 0.
HRESULT PlinStreamWrite(IStream* stream, const void* bytes, ULONG n);
// Reads exactly n bytes: S_OK, or the read's failure (STG_E_READFAULT when
// the stream ends first).
HRESULT PlinStreamRead(IStream* stream, void* bytes, ULONG n);
// A value in its in-memory (little-endian) layout.
template <class T>
HRESULT PlinStreamWrite(IStream* stream, const T& value) {
  return PlinStreamWrite(stream, &value, static_cast<ULONG>(sizeof value));
}
template <class T>
HRESULT PlinStreamRead(IStream* stream, T* value) {
  return PlinStreamRead(stream, value, static_cast<ULONG>(sizeof *value));
}
