/*
 * Compares COM objects by value. The general test tries the cheap checks first, null and COM
 * identity, and only then serialises both objects into memory streams and compares class ids and
 * bytes. Colours skip persistence and are compared through their IColor values.
 */
#include "platform/objectmodel/SymbolEquality.h"

#include <vector>

#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Symbols.h"

namespace nimbrel::om {
namespace {

// Fills clsid and bytes from the object's saved form; on false they may be partly filled and must
// not be used.
bool Persisted(IUnknown* object, CLSID* clsid, std::vector<uint8_t>* bytes) {
  IPersistStream* persist = nullptr;
  if (FAILED(object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist))) || persist == nullptr)
    return false;
  IStream* stream = nimbrel::com::CreateMemoryStream();
  bool ok = SUCCEEDED(persist->GetClassID(clsid)) && SUCCEEDED(persist->Save(stream, FALSE)) &&
            SUCCEEDED(nimbrel::com::GetMemoryStreamBytes(stream, *bytes));
  stream->Release();
  persist->Release();
  return ok;
}

IUnknown* Identity(IUnknown* object) {
  IUnknown* identity = nullptr;
  if (object != nullptr) object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (identity != nullptr) identity->Release();  // only compared
  return identity;
}

}  // namespace

bool IsEqualObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // Two interface pointers to one object can differ in address, hence the comparison of their
  // IUnknown pointers.
  if (a == b || Identity(a) == Identity(b)) return true;
  CLSID ca{}, cb{};
  std::vector<uint8_t> ba, bb;
  if (!Persisted(a, &ca, &ba) || !Persisted(b, &cb, &bb)) return false;
  return ca == cb && ba == bb;
}

// The class plays no part here: colours of different classes match when their values do. An object
// without IColor equals no other, not even itself.
bool IsEqualColor(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return a == b;
  IColor* x = nullptr;
  IColor* y = nullptr;
  a->QueryInterface(IColor::kIID, reinterpret_cast<void**>(&x));
  b->QueryInterface(IColor::kIID, reinterpret_cast<void**>(&y));
  bool equal = false;
  if (x != nullptr && y != nullptr) {
    LONG rx = 0, ry = 0;
    BYTE tx = 255, ty = 255;
    x->get_RGB(&rx), y->get_RGB(&ry);
    x->get_Transparency(&tx), y->get_Transparency(&ty);
    equal = rx == ry && tx == ty;
  }
  if (x) x->Release();
  if (y) y->Release();
  return equal;
}

}  // namespace nimbrel::om
