#pragma once
// The object model's equality test of symbols and colours: two objects are
// equal when they are the same object, or of the same class with the same
// persisted state (their IPersistStream bytes). Objects that cannot persist
// are equal only to themselves.
#include "platform/com/ComTypes.h"

namespace nimbrel::om {

bool IsEqualObject(IUnknown* a, IUnknown* b);
// Colours: the same RGB and transparency (a null colour equals only null).
bool IsEqualColor(IUnknown* a, IUnknown* b);

}  // namespace nimbrel::om
