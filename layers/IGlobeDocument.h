#pragma once
// The globe document's COM interfaces: opening, saving and closing globe
// documents and questions about the globe's layers (IGlobeDocument2 over
// IGlobeDocument: the family's slots are all in the first), and the document
// interfaces that answer E_NOTIMPL here.
#include "platform/com/ComTypes.h"

struct IGlobe;
struct ILayer;

#define NIMBREL_GLOBE_DOCUMENT_UNUSED(n) \
  virtual HRESULT GlobeDocumentUnused##n() { return E_NOTIMPL; }

struct IGlobeDocument : IUnknown {
  NIMBREL_IID("DEB720A5-E633-4A78-A75F-BFC2EF05C7D7")
  NIMBREL_GLOBE_DOCUMENT_UNUSED(3)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(4)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(5)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(6)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(7)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(8)
  virtual HRESULT OpenDocument(BSTR path) = 0;            // 9
  virtual HRESULT get_DocumentFilename(BSTR* path) = 0;   // 10
  NIMBREL_GLOBE_DOCUMENT_UNUSED(11)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(12)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(13)
  virtual HRESULT put_Globe(IGlobe* globe) = 0;           // 14: not counted; never released by the document
  virtual HRESULT get_Globe(IGlobe** globe) = 0;          // 15
  virtual HRESULT get_LayerCount(LONG* count) = 0;        // 16
  virtual HRESULT get_Layer(LONG index, ILayer** layer) = 0;  // 17
  NIMBREL_GLOBE_DOCUMENT_UNUSED(18)
  virtual HRESULT Close() = 0;                            // 19
  NIMBREL_GLOBE_DOCUMENT_UNUSED(20)
  virtual HRESULT Save() = 0;                             // 21
  virtual HRESULT SaveAs(BSTR path) = 0;                  // 22
  virtual HRESULT OpenPublished(BSTR path) = 0;           // 23
};

struct IGlobeDocument2 : IGlobeDocument {
  NIMBREL_IID("D2BCAF32-541C-4965-9980-AAE56AB3A964")
};

struct IDocInfoHelper : IUnknown {
  NIMBREL_IID("E8E5589D-215A-4322-BA68-E52F187363EE")
  NIMBREL_GLOBE_DOCUMENT_UNUSED(3)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(4)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(5)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(6)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(7)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(8)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(9)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(10)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(11)
};

struct IDocumentPreview : IUnknown {
  NIMBREL_IID("EFE86EFF-4C92-47B8-AF1B-2D7DED932E24")
  NIMBREL_GLOBE_DOCUMENT_UNUSED(3)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(4)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(5)
  NIMBREL_GLOBE_DOCUMENT_UNUSED(6)
};
