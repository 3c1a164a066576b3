/*
 * Stores one symbol object in a compound file and reads it back. Both directions open the storage,
 * then its "Symbol" stream, then put an object stream over that stream, and detach it again once
 * the object has passed through. Saving becomes lasting only with the final commit of the storage;
 * loading hands over an object only after its interfaces have been checked.
 */
#include "tilecache/SymbolObjectFile.h"

#include "platform/com/ClassRegistry.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/ObjectStream.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace tables {
namespace {
// Transacted mode holds the changes back until Commit, so returning early from a failed save drops
// what was written.
constexpr DWORD kSymbolFileMode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED;
// Compound files require exclusive sharing for a stream opened inside a storage, whatever the
// sharing mode of the storage itself.
constexpr DWORD kSymbolStreamMode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kSymbolReadMode = STGM_READ | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED;
constexpr DWORD kSymbolStreamReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

Ref<IObjectStream> ObjectStreamOver(IStream* stream) {
  Ref<IObjectStream> objects;
  if (FAILED(PlinCreateInstance(CLSID_ObjectStream, nullptr, 0x17, IObjectStream::kIID, objects.put_void())) ||
      !objects)
    return Ref<IObjectStream>();
  objects->putref_Stream(stream);
  return objects;
}
}  // namespace

bool SaveSymbolObjectFile(const String& path, IUnknown* symbol) {
  Ref<IStorage> file;
  if (FAILED(StgCreateDocfile(path.c_str(), kSymbolFileMode, 0, file.put())) || !file) return false;
  Ref<IStream> stream;
  if (FAILED(file->CreateStream(u"Symbol", kSymbolStreamMode, 0, 0, stream.put())) || !stream)
    return SUCCEEDED(file->Commit(0));
  Ref<IObjectStream> objects = ObjectStreamOver(stream.get());
  if (!objects) return false;
  const bool saved = SUCCEEDED(SaveObject(objects.get(), symbol, -1));
  // The object stream lets go of the stream before the storage is committed.
  objects->putref_Stream(nullptr);
  return saved && SUCCEEDED(file->Commit(0));
}

IUnknown* LoadSymbolObjectFile(const String& path) {
  // Compared with S_OK itself, because a file that is no compound file answers S_FALSE, which
  // SUCCEEDED would accept.
  if (StgIsStorageFile(path.c_str()) != S_OK) return nullptr;
  Ref<IStorage> file;
  if (FAILED(StgOpenStorage(path.c_str(), nullptr, kSymbolReadMode, nullptr, 0, file.put())) || !file) return nullptr;
  Ref<IStream> stream;
  if (FAILED(file->OpenStream(u"Symbol", nullptr, kSymbolStreamReadMode, 0, stream.put())) || !stream) return nullptr;
  Ref<IObjectStream> objects = ObjectStreamOver(stream.get());
  if (!objects) return nullptr;
  Ref<IUnknown> loaded;
  if (LoadObject(objects.get(), IID_IUnknown, loaded.put_void()) != S_OK) loaded = Ref<IUnknown>();
  objects->putref_Stream(nullptr);
  // A borrowed pointer: loaded still owns the reference. detach passes that reference to the
  // caller, while the null return below lets loaded release an object of another kind.
  IUnknown* object = loaded.get();
  // Only objects that are symbols take a table entry.
  if (QueryAs<IMarkerSymbol>(object) || QueryAs<ILineSymbol>(object) || QueryAs<IFillSymbol>(object) ||
      QueryAs<ILayeredSymbol>(object))
    return loaded.detach();
  return nullptr;
}
}  // namespace tables
