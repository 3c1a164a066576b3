#pragma once
// Object persistence over a stream: an object is written as its class id
// (16 bytes, the Windows GUID layout) followed by the bytes of its own
// IPersistStream::Save, and read back by creating the class by id
// (PlinCreateInstance) and letting it Load the bytes. Saving into a memory
// stream and loading from it makes a working copy of an object (the per-
// thread copies of the data sources).
#include "platform/com/ComTypes.h"

// Saves obj (which must answer IPersistStream) into stream; the dirty flag is
// cleared. E_POINTER for a null stream or object, E_NOINTERFACE for an object
// that cannot persist itself, else the write's or the object's failure.
HRESULT SaveObject(IStream* stream, IUnknown* obj);
// Reads one object written by SaveObject and asks it for iid into *ppv (null
// on any failure). A stream that ends early gives STG_E_READFAULT; an unknown
// class REGDB_E_CLASSNOTREG.
HRESULT LoadObject(IStream* stream, REFIID iid, void** ppv);
