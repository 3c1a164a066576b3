#pragma once
// SafeArray: a scope over a VARIANT that holds a SAFEARRAY (VT_ARRAY, possibly
// VT_BYREF). While it lives the array is locked and its data accessed; the
// destructor gives both back. It does not own the variant.
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"

namespace velmar {

class SafeArray {
 public:
  // var is copied as it is (no deep copy); a variant without an array gives
  // an empty scope.
  explicit SafeArray(const VARIANT& var);
  virtual ~SafeArray();

  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;

  // A new one-dimensional array (lower bound 0) of the same elements in out:
  // plain values copied, strings copied, interfaces AddRef'd, variants
  // copied; other element types stay zero-filled. Without data: a copy of
  // the variant itself.
  HRESULT ToVariant(VARIANT* out) const;

  VARTYPE GetElementType() const { return elementType_; }
  void* GetData() const { return data_; }
  int GetCount() const { return count_; }
  bool IsAccessed() const { return accessed_; }

 private:
  SAFEARRAY* Array() const;

  VARIANT var_;
  VARTYPE elementType_ = VT_EMPTY;
  void* data_ = nullptr;
  int count_ = 0;
  bool accessed_ = false;
  bool locked_ = false;
};

}  // namespace velmar
