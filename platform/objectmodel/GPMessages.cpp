/*
 * Collects typed, coded texts in a list behind a COM interface and adds numbered system texts to
 * it. The three adders share one append, and entries are read back by the order in which they were
 * added. A numbered text is looked up by id, then added as an error through the interface.
 */
#include "platform/objectmodel/GPMessages.h"

#include <mutex>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class GPMessages final : public IGPMessages {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IGPMessages::kIID ? static_cast<IGPMessages*>(this) : nullptr;
  }
  HRESULT AddMessage(BSTR text) override { return Add(0, 0, text); }
  HRESULT AddWarning(BSTR text) override { return Add(1, 0, text); }
  HRESULT AddError(LONG code, BSTR text) override { return Add(2, code, text); }
  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<LONG>(items_.size());
    return S_OK;
  }
  HRESULT GetMessage(LONG index, LONG* type, LONG* code, BSTR* text) override {
    std::lock_guard lock(mutex_);
    // With two entries, 0 and 1 pass; -1 and 2 are refused before any output is written.
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return E_INVALIDARG;
    const Item& item = items_[index];
    // Each output may be null when the caller does not want it.
    if (type) *type = item.type;
    if (code) *code = item.code;
    // A new BSTR, which the caller must free.
    if (text) *text = SysAllocStringLen(item.text.data(), static_cast<UINT>(item.text.size()));
    return S_OK;
  }

 private:
  struct Item {
    LONG type, code;
    std::u16string text;
  };
  HRESULT Add(LONG type, LONG code, BSTR text) {
    std::lock_guard lock(mutex_);
    // Takes the length from the BSTR itself, so embedded nulls survive; null text is stored as
    // empty.
    items_.push_back({type, code, text ? std::u16string(text, SysStringLen(text)) : std::u16string()});
    return S_OK;
  }
  std::mutex mutex_;
  std::vector<Item> items_;
};

}  // namespace

void RegisterGPMessagesClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<GPMessages>(CLSID_GPMessages); });
}

std::u16string NumberedMessageText(LONG id) {
  if (id == 1691) return u"The managed NoSQL data store of the server cannot be used.";
  return std::u16string();
}

// An unknown id is still added: id 5 gives an error with code 5 and empty text.
HRESULT AddNumberedMessage(IUnknown* messages, LONG value, LONG id) {
  (void)value;
  if (!messages) return E_POINTER;
  Ref<IGPMessages> gp = QueryAs<IGPMessages>(messages);
  if (!gp) return E_NOINTERFACE;
  const std::u16string text = NumberedMessageText(id);
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  const HRESULT hr = gp->AddError(id, b);
  SysFreeString(b);
  return hr;
}

}  // namespace nimbrel::om
