/*
 * Gives tests class registration, spatial references made from a text or a code, and a string that
 * frees itself. The two makers record a failure without stopping the test, so their result can be
 * empty.
 */
#pragma once
// Shared set-up of the object model tests: classes registered, helpers.
#include <gtest/gtest.h>

#include <string>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SpatialReference.h"

namespace omtest {

inline void Register() { nimbrel::om::RegisterObjectModelClasses(); }

inline nimbrel::om::Ref<ISpatialReference> Sr(std::u16string_view text) {
  nimbrel::om::Ref<ISpatialReference> sr;
  EXPECT_EQ(nimbrel::om::CreateSpatialReferenceFromText(text, sr.put()), S_OK);
  return sr;
}
inline nimbrel::om::Ref<ISpatialReference> Code(LONG code) {
  nimbrel::om::Ref<ISpatialReference> sr;
  EXPECT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(code, sr.put()), S_OK);
  return sr;
}

// As a temporary argument, the string lasts until the whole call expression ends.
struct Bstr {
  BSTR b;
  explicit Bstr(const char16_t* s) : b(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(b); }
  operator BSTR() const { return b; }
};

}  // namespace omtest
