/*
 * Keeps a counted object alive across construction, copying and destruction, with one reference
 * held by each record.
 */
#include "layers/Mini3ddLoader.h"

Mini3ddLoader::Mini3ddLoader(bool first, bool second, IUnknown* object)
    : m_first(first), m_second(second), m_object(object) {
  if (m_object != nullptr) m_object->AddRef();
}

Mini3ddLoader::~Mini3ddLoader() {
  if (m_object != nullptr) m_object->Release();
}

Mini3ddLoader::Mini3ddLoader(const Mini3ddLoader& other)
    : m_first(other.m_first), m_second(other.m_second), m_object(other.m_object) {
  if (m_object != nullptr) m_object->AddRef();
}

Mini3ddLoader& Mini3ddLoader::operator=(const Mini3ddLoader& other) {
  m_first = other.m_first;
  m_second = other.m_second;
  if (m_object != other.m_object) {
    // The new object is retained before the old one is released, since the old one might hold the
    // last other reference to it.
    if (other.m_object != nullptr) other.m_object->AddRef();
    if (m_object != nullptr) m_object->Release();
    m_object = other.m_object;
  }
  return *this;
}
