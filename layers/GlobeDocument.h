#pragma once
// GlobeDocument: opens, saves and closes globe documents for a host. It owns
// a globe (made for it, or given by the host), holds the open document as a
// CGMxDocument, answers questions about the globe's layers and forwards the
// document information interfaces to a document-information object of the
// host's object model. Its factory keeps one instance per thread.
#include <memory>

#include "framework/Unknown.h"
#include "layers/IGlobeDocument.h"
#include "platform/objectmodel/DocumentInfo.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/plinthos/BString.h"

class CGMxDocument;
struct IStorage;

inline constexpr CLSID CLSID_GlobeDocument = MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326");

class GlobeDocument : public velmar::Unknown,
                      public IGlobeDocument2,
                      public IDocumentVersion,
                      public IDocumentInfo2,
                      public IDocInfoHelper,
                      public IDocumentPreview {
 public:
  explicit GlobeDocument(IUnknown* outer = nullptr);
  ~GlobeDocument() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // IGlobeDocument2
  HRESULT OpenDocument(BSTR path) override;
  HRESULT get_DocumentFilename(BSTR* path) override;
  HRESULT put_Globe(IGlobe* globe) override;
  HRESULT get_Globe(IGlobe** globe) override;
  HRESULT get_LayerCount(LONG* count) override;
  HRESULT get_Layer(LONG index, ILayer** layer) override;
  HRESULT Close() override;
  HRESULT Save() override;
  HRESULT SaveAs(BSTR path) override;
  HRESULT OpenPublished(BSTR path) override;

  // IDocumentVersion
  HRESULT put_DocumentVersion(LONG) override { return E_NOTIMPL; }
  HRESULT get_DocumentVersion(LONG*) override { return E_NOTIMPL; }

  // IDocumentInfo and IDocumentInfo2: each slot goes to the same slot of the
  // document-information object (E_FAIL when there is none).
#define NIMBREL_GLOBE_DOCUMENT_FORWARD(name, get, put)                           \
  HRESULT get_##name(BSTR* text) override { return m_info ? m_info->get_##name(text) : E_FAIL; } \
  HRESULT put_##name(BSTR text) override { return m_info ? m_info->put_##name(text) : E_FAIL; }
  NIMBREL_DOCUMENT_INFO_TEXTS(NIMBREL_GLOBE_DOCUMENT_FORWARD)
  NIMBREL_DOCUMENT_INFO2_TEXTS(NIMBREL_GLOBE_DOCUMENT_FORWARD)
#undef NIMBREL_GLOBE_DOCUMENT_FORWARD

 private:
  // Opening and opening a published map differ in how a missing globe is
  // made and which read runs.
  HRESULT Open(BSTR path, bool published);
  // Makes the globe when there is none (this object owns it then).
  HRESULT EnsureGlobe(bool forImport);
  // Writes the globe into storage (the viewer walk, or without one for a
  // head-less globe).
  HRESULT Write(IStorage* storage);
  void DestroyDocument();
  void ReleaseOwnedGlobe();

  IDocumentInfo2* m_info = nullptr;
  IGlobe* m_globe = nullptr;
  bool m_ownsGlobe = false;
  bool m_headLess = false;  // the globe this object made has no display window
  std::shared_ptr<void> m_globeViewer;  // the viewer of the globe this object made, while it keeps the globe
  CGMxDocument* m_document = nullptr;
  BString m_path;
};
