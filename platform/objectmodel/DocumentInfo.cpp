/*
 * Holds a document's information as independent UTF-16 strings and registers the class that
 * carries them. The text lists of the header generate a getter, a setter and a member for each
 * entry, so a text added to a list there appears here too.
 */
#include "platform/objectmodel/DocumentInfo.h"

#include <mutex>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

class DocumentInfo final : public IDocumentInfo2 {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // One interface chain, so a single pointer answers all three ids.
    if (riid == IID_IUnknown || riid == IDocumentInfo::kIID || riid == IDocumentInfo2::kIID)
      return static_cast<IDocumentInfo2*>(this);
    return nullptr;
  }

// Lengths are passed explicitly, so embedded zero characters survive. A null text is stored as
// empty, and the caller frees the string it reads.
#define NIMBREL_DOCUMENT_INFO_HOLDER(name, get, put)                                   \
  HRESULT get_##name(BSTR* text) override {                                            \
    if (!text) return E_POINTER;                                                       \
    *text = SysAllocStringLen(m_##name.data(), static_cast<UINT>(m_##name.size()));    \
    return *text ? S_OK : E_OUTOFMEMORY;                                               \
  }                                                                                    \
  HRESULT put_##name(BSTR text) override {                                             \
    m_##name = text ? std::u16string(text, SysStringLen(text)) : std::u16string();     \
    return S_OK;                                                                       \
  }                                                                                    \
  std::u16string m_##name;
  NIMBREL_DOCUMENT_INFO_TEXTS(NIMBREL_DOCUMENT_INFO_HOLDER)
  NIMBREL_DOCUMENT_INFO2_TEXTS(NIMBREL_DOCUMENT_INFO_HOLDER)
#undef NIMBREL_DOCUMENT_INFO_HOLDER
};

}  // namespace

void RegisterDocumentInfoClasses() {
  static std::once_flag once;
  // Repeated calls register the class only once.
  std::call_once(once, [] { RegisterCreatable<DocumentInfo>(CLSID_DocumentInfo); });
}

}  // namespace nimbrel::om
