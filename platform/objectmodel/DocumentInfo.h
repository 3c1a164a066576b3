#pragma once
// Document information: texts about a document (its name, subject, author
// and so on), each read and set through a pair of slots. The document-
// information class holds them as plain text values.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_DocumentInfo = MakeGuid("5012EFC9-6D2C-4F0E-8513-5349010CBCE3");

// X(name, get slot, put slot) for the texts of IDocumentInfo (slots 3-18)...
#define NIMBREL_DOCUMENT_INFO_TEXTS(X) \
  X(Name, 3, 4)                        \
  X(Subject, 5, 6)                     \
  X(Author, 7, 8)                      \
  X(Category, 9, 10)                   \
  X(Keywords, 11, 12)                  \
  X(Comments, 13, 14)                  \
  X(HyperlinkBase, 15, 16)             \
  X(Template, 17, 18)
// ... and those IDocumentInfo2 adds (slots 19-28).
#define NIMBREL_DOCUMENT_INFO2_TEXTS(X) \
  X(Credits, 19, 20)                    \
  X(Summary, 21, 22)                    \
  X(Tags, 23, 24)                       \
  X(Description, 25, 26)                \
  X(AccessConstraints, 27, 28)

#define NIMBREL_DOCUMENT_INFO_SLOTS(name, get, put) \
  virtual HRESULT get_##name(BSTR* text) = 0;       \
  virtual HRESULT put_##name(BSTR text) = 0;

struct IDocumentInfo : IUnknown {
  NIMBREL_IID("D3E5C54E-2A84-11D4-9FF2-00C04F6BC78E")
  NIMBREL_DOCUMENT_INFO_TEXTS(NIMBREL_DOCUMENT_INFO_SLOTS)
};

struct IDocumentInfo2 : IDocumentInfo {
  NIMBREL_IID("D3E5C54F-2A84-11D4-9FF2-00C04F6BC78E")
  NIMBREL_DOCUMENT_INFO2_TEXTS(NIMBREL_DOCUMENT_INFO_SLOTS)
};

namespace nimbrel::om {

void RegisterDocumentInfoClasses();

}  // namespace nimbrel::om
