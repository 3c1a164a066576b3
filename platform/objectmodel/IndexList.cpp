/*
 * Keeps a growable array of numbers behind a COM interface and registers the class so that it can
 * be created by class id. Indexes start at zero, and both methods that take one check it against
 * the current size before touching the array.
 */
#include "platform/objectmodel/IndexList.h"

#include <mutex>
#include <vector>

#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class IndexList final : public IIndexList {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT get_Count(LONG* count) override { return count ? (*count = LONG(values_.size()), S_OK) : E_POINTER; }
  HRESULT RemoveAt(LONG index) override {
    if (index < 0 || size_t(index) >= values_.size()) return E_INVALIDARG;
    // With 5, 7, 9 held, removing index 1 leaves 5, 9, so a loop that removes several should run
    // from the end.
    values_.erase(values_.begin() + index);
    return S_OK;
  }
  HRESULT RemoveAll() override {
    values_.clear();
    return S_OK;
  }
  HRESULT get_Element(LONG index, LONG* value) override {
    if (value == nullptr) return E_POINTER;
    if (index < 0 || size_t(index) >= values_.size()) return E_INVALIDARG;
    *value = values_[size_t(index)];
    return S_OK;
  }
  HRESULT Add(LONG value) override {
    values_.push_back(value);
    return S_OK;
  }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IIndexList::kIID) return static_cast<IIndexList*>(this);
    return nullptr;
  }
  std::vector<LONG> values_;
};

}  // namespace

void RegisterIndexListClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<IndexList>(CLSID_IndexList); });
}

}  // namespace nimbrel::om
