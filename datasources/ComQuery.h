#pragma once
// An interface of a COM object, one reference added; null when the object
// is null or refuses it.
#include "platform/objectmodel/ObjectBase.h"

template <class I>
I* QueryFrom(IUnknown* object) {
  return nimbrel::om::QueryAs<I>(object).detach();
}
