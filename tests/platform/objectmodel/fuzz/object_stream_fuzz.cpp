// libFuzzer target over object loading. The first byte chooses the reader:
// 0 the object stream (records with its shared-object table, up to eight
// objects in a row), 1 LoadObject on a plain stream (class id, then the
// object's bytes), 2 a persisted VARIANT. Every class of the object model is
// registered. What loads is saved, loaded again and saved again: both saves
// must be the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/com/MemoryStream.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Registration.h"
#include "platform/plinthos/ObjectStream.h"

namespace {

using nimbrel::om::Ref;

Ref<IStream> Memory(const uint8_t* data = nullptr, size_t size = 0) {
  return Ref<IStream>(nimbrel::com::CreateMemoryStream(data, size), false);
}

std::vector<uint8_t> BytesOf(IStream* s) {
  STATSTG stat{};
  if (FAILED(s->Stat(&stat, STATFLAG_NONAME))) std::abort();
  std::vector<uint8_t> out(static_cast<size_t>(stat.cbSize.QuadPart));
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  if (!out.empty() && (FAILED(s->Read(out.data(), static_cast<ULONG>(out.size()), &got)) || got != out.size()))
    std::abort();
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return out;
}

Ref<IObjectStream> Wrap(IStream* s) {
  Ref<IObjectStream> os;
  if (FAILED(PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_ALL, IObjectStream::kIID, os.put_void())) ||
      FAILED(os->putref_Stream(s)))
    std::abort();
  return os;
}

using Objects = std::vector<Ref<IUnknown>>;

// Reads objects until a record fails or the stream ends.
Objects LoadAll(IStream* s, bool records) {
  Objects out;
  Ref<IObjectStream> os = records ? Wrap(s) : Ref<IObjectStream>();
  for (int i = 0; i < (records ? 8 : 1); ++i) {
    Ref<IUnknown> obj;
    const HRESULT hr = records ? os->LoadObject(IID_IUnknown, nullptr, obj.put_void())
                               : LoadObject(s, IID_IUnknown, obj.put_void());
    if (FAILED(hr)) break;
    out.push_back(obj);
  }
  return out;
}

// The bytes of the objects saved in a row, or empty when one cannot be saved.
bool SaveAll(const Objects& objects, bool records, std::vector<uint8_t>& bytes) {
  Ref<IStream> s = Memory();
  Ref<IObjectStream> os = records ? Wrap(s.get()) : Ref<IObjectStream>();
  for (const auto& obj : objects) {
    const HRESULT hr = records ? os->SaveObject(obj.get()) : SaveObject(s.get(), obj.get());
    if (FAILED(hr)) return false;
  }
  bytes = BytesOf(s.get());
  return true;
}

void ObjectRoundTrip(const uint8_t* data, size_t size, bool records) {
  Ref<IStream> in = Memory(data, size);
  const Objects first = LoadAll(in.get(), records);
  if (first.empty()) return;
  std::vector<uint8_t> saved;
  if (!SaveAll(first, records, saved)) return;
  Ref<IStream> again = Memory(saved.data(), saved.size());
  const Objects second = LoadAll(again.get(), records);
  if (second.size() != first.size()) std::abort();
  std::vector<uint8_t> resaved;
  if (!SaveAll(second, records, resaved) || resaved != saved) std::abort();
}

void VariantRoundTrip(const uint8_t* data, size_t size) {
  Ref<IStream> in = Memory(data, size);
  VARIANT first;
  if (FAILED(nimbrel::om::ReadPersistedVariant(in.get(), &first))) return;
  Ref<IStream> out = Memory();
  const HRESULT written = nimbrel::om::WritePersistedVariant(out.get(), first);
  VariantClear(&first);
  if (FAILED(written)) return;
  const std::vector<uint8_t> saved = BytesOf(out.get());
  VARIANT second;
  if (FAILED(nimbrel::om::ReadPersistedVariant(out.get(), &second))) std::abort();
  Ref<IStream> out2 = Memory();
  const HRESULT rewritten = nimbrel::om::WritePersistedVariant(out2.get(), second);
  VariantClear(&second);
  if (FAILED(rewritten) || BytesOf(out2.get()) != saved) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (nimbrel::om::RegisterObjectModelClasses(), true);
  (void)registered;
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: ObjectRoundTrip(data + 1, size - 1, true); break;
    case 1: ObjectRoundTrip(data + 1, size - 1, false); break;
    default: VariantRoundTrip(data + 1, size - 1); break;
  }
  return 0;
}
