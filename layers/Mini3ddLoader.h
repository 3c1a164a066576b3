#pragma once
// Mini3ddLoader: a small exported loader record of two flags and a counted
// COM pointer. Only its copy operations are part of this library: both copy
// the flags and share the pointer with one more reference.
#include "platform/com/ComTypes.h"

class Mini3ddLoader {
 public:
  Mini3ddLoader(bool first, bool second, IUnknown* object);
  ~Mini3ddLoader();
  Mini3ddLoader(const Mini3ddLoader& other);
  Mini3ddLoader& operator=(const Mini3ddLoader& other);

  bool First() const { return m_first; }
  bool Second() const { return m_second; }
  IUnknown* Object() const { return m_object; }

 private:
  bool m_first = false;
  bool m_second = false;
  IUnknown* m_object = nullptr;
};
