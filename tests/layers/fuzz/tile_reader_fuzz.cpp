// libFuzzer target over the globe tile reader's persisted form: any input
// loads or is refused with an error code; what loads saves and loads again
// with the same parameters.
#include <cstdint>
#include <cstdlib>

#include "FuzzLayer.h"
#include "layers/GlobeTileReader.h"
#include "platform/com/ClassRegistry.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

Ref<IStream> StreamOf(const uint8_t* data, size_t size) {
  Ref<IStream> s;
  CreateMemoryStream(s.put());
  if (size) PlinStreamWrite(s.get(), data, static_cast<ULONG>(size));
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nimbrel::om::RegisterCreatable<fuzz::FuzzLayer>(fuzz::CLSID_FuzzLayer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* reader = new GlobeTileReader();
  Ref<IPersistStream> persist(static_cast<IPersistStream*>(reader));
  reader->GetNonDelegatingUnknown()->Release();
  const HRESULT hr = persist->Load(StreamOf(data, size).get());
  if (FAILED(hr) && hr != E_FAIL) return 0;  // a read or creation error
  uint32_t p1 = 0, p2 = 0;
  reader->get_Param1(&p1);
  reader->get_Param2(&p2);
  if (hr == E_FAIL) return 0;  // a newer version, or a layer without tile source
  Ref<IStream> saved;
  CreateMemoryStream(saved.put());
  if (FAILED(persist->Save(saved.get(), TRUE))) std::abort();
  LARGE_INTEGER zero{};
  saved->Seek(zero, STREAM_SEEK_SET, nullptr);
  auto* again = new GlobeTileReader();
  Ref<IPersistStream> againPersist(static_cast<IPersistStream*>(again));
  again->GetNonDelegatingUnknown()->Release();
  if (againPersist->Load(saved.get()) != hr) std::abort();
  ULONG q1 = 0, q2 = 0;
  again->get_Param1(&q1);
  again->get_Param2(&q2);
  if (q1 != p1 || q2 != p2) std::abort();
  return 0;
}
