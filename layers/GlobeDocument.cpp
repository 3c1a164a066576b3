/*
 * Moves map objects between a document file and a globe held in memory, on behalf of a COM host.
 * An open builds a new CGMxDocument, has it make a globe unless one is already held, and reads the
 * file's storage into that globe; the saves write the globe back through the same CGMxDocument.
 * Globe and document have separate lifetimes: closing the document leaves the globe and the path
 * in place. m_ownsGlobe decides whether the globe is released here, and m_headLess selects the
 * calls for a globe without a display window. A save needs an earlier open, because that is where
 * m_document is made.
 */
#include "layers/GlobeDocument.h"

#include <new>

#include "layers/DisplayCalls.h"
#include "layers/GMxDocument.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Viewer.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Opening a document for writing in place: transacted, read-write, shared.
constexpr DWORD kSaveMode = STGM_TRANSACTED | STGM_SHARE_DENY_NONE | STGM_READWRITE;  // 0x10042

}  // namespace

// The creation result is not checked: while m_info is null, the forwarded text properties answer
// E_FAIL and the rest of the object still works.
GlobeDocument::GlobeDocument(IUnknown* outer) : velmar::Unknown(outer) {
  PlinCreateInstance(CLSID_DocumentInfo, nullptr, CLSCTX_INPROC_SERVER, IDocumentInfo2::kIID,
                     reinterpret_cast<void**>(&m_info));
}

// The document is closed before the globe goes. A globe given through put_Globe is left alone,
// since ReleaseOwnedGlobe returns early for it.
GlobeDocument::~GlobeDocument() {
  DestroyDocument();
  ReleaseOwnedGlobe();
  if (m_info != nullptr) m_info->Release();
}

void GlobeDocument::DestroyDocument() {
  // Nulling m_document below makes a repeated call harmless, so Close followed by the destructor
  // closes the document once.
  if (m_document == nullptr) return;
  m_document->CloseDocument();
  delete m_document;
  m_document = nullptr;
}

// An owned globe lets go of its layers and of the main viewer's hold on it.
void GlobeDocument::ReleaseOwnedGlobe() {
  if (!m_ownsGlobe || m_globe == nullptr) return;
  // The steps below need the globe alive, so its Release comes after them.
  if (auto layers = QueryAs<IGlobeLayers>(m_globe)) layers->ClearLayers();
  Ref<IUnknown> display;
  if (auto object = QueryAs<IGlobeObject>(m_globe); object && SUCCEEDED(object->get_Display(display.put())) && display) {
    Ref<IUnknown> main;
    if (SUCCEEDED(velmar::display_calls::GetMainViewer(display.get(), main.put())) && main)
      if (auto viewer = QueryAs<IGlobeViewer>(main.get())) viewer->putref_Globe(nullptr);
  }
  m_globeViewer.reset();  // the viewer leaves the display before the globe goes
  m_globe->Release();
  m_globe = nullptr;
  m_ownsGlobe = false;
}

// Each static_cast selects the base whose method table the caller will use. The older IIDs get the
// newer interface's pointer, which works because IGlobeDocument2 and IDocumentInfo2 extend them.
HRESULT GlobeDocument::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IGlobeDocument2::kIID || riid == IGlobeDocument::kIID)
    return GiveInterface(static_cast<IGlobeDocument2*>(this), ppv);
  if (riid == IDocumentVersion::kIID) return GiveInterface(static_cast<IDocumentVersion*>(this), ppv);
  if (riid == IDocumentInfo::kIID || riid == IDocumentInfo2::kIID)
    return GiveInterface(static_cast<IDocumentInfo2*>(this), ppv);
  if (riid == IDocInfoHelper::kIID) return GiveInterface(static_cast<IDocInfoHelper*>(this), ppv);
  if (riid == IDocumentPreview::kIID) return GiveInterface(static_cast<IDocumentPreview*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

const WCHAR* GlobeDocument::GetClassName() { return u"GlobeDocument"; }

HRESULT GlobeDocument::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_GlobeDocument;
  return S_OK;
}

HRESULT GlobeDocument::EnsureGlobe(bool forImport) {
  // S_FALSE means a globe was already held; its ownership and head-less flags stay as they were.
  if (m_globe != nullptr) return S_FALSE;
  if (m_document == nullptr) return E_UNEXPECTED;
  // Ownership is claimed before the call and withdrawn below if no globe came back, so m_ownsGlobe
  // does not stay set for a null pointer.
  m_ownsGlobe = true;
  const HRESULT hr = forImport ? m_document->CreateGlobeForImport(1, &m_globe) : m_document->CreateGlobe(&m_globe);
  // An import globe is not asked, so headLess stays 0 and a later Save takes the
  // WriteAllObjectsStorageEx route.
  int headLess = 0;
  if (!forImport) m_document->IsHeadLessGlobe(&headLess);
  m_headLess = headLess != 0;
  // The viewer CreateGlobe made lives as long as the globe, not the file.
  if (!forImport) m_globeViewer = m_document->GlobeViewer();
  if (m_globe == nullptr) m_ownsGlobe = false;
  return hr;
}

HRESULT GlobeDocument::Open(BSTR path, bool published) {
  // The previous document gives back its storage and folder first.
  DestroyDocument();
  m_document = new (std::nothrow) CGMxDocument();
  if (m_document == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = EnsureGlobe(published);
  // The globe pointer is tested, not hr. Without a globe the file is not opened and EnsureGlobe's
  // result is returned; with one, each branch below replaces hr, so the S_FALSE for a reused globe
  // does not reach the host.
  if (m_globe != nullptr) {
    const HRESULT opened = m_document->OpenDocument(path, 1, 0, 0);
    if (FAILED(opened)) {
      hr = opened;
    } else {
      Ref<IStorage> storage;
      m_document->GetInternalStorage(storage.put());
      if (published) {
        hr = !storage ? E_POINTER : m_document->ReadAllObjectsStorageEx(storage.get(), m_globe, nullptr);
      } else if (m_headLess) {
        hr = m_document->ReadAllObjectsStorage(storage.get(), m_globe);
      } else {
        hr = m_document->ReadAllObjectsStorageEx(storage.get(), m_globe, nullptr);
      }
    }
  }
  m_path = path;
  return hr;
}

HRESULT GlobeDocument::OpenDocument(BSTR path) { return Open(path, false); }

HRESULT GlobeDocument::OpenPublished(BSTR path) { return Open(path, true); }

// Answers E_PENDING with a null path while no document is open, even though m_path still holds the
// last name after Close.
HRESULT GlobeDocument::get_DocumentFilename(BSTR* path) {
  if (path == nullptr) return E_POINTER;
  *path = nullptr;
  if (m_document == nullptr) return E_PENDING;
  *path = m_path.IsEmpty() ? nullptr : m_path.Copy();
  return S_OK;
}

HRESULT GlobeDocument::put_Globe(IGlobe* globe) {
  // A globe this object made goes; a given one is the host's to keep alive.
  if (globe != m_globe) ReleaseOwnedGlobe();
  m_ownsGlobe = false;
  // A given globe counts as having a display, so Write uses WriteAllObjectsStorageEx for it.
  m_headLess = false;
  m_globe = globe;
  return S_OK;
}

HRESULT GlobeDocument::get_Globe(IGlobe** globe) {
  if (globe == nullptr) return E_POINTER;
  *globe = m_globe;
  // The caller gets its own reference and must release it. With no globe the answer is S_OK and a
  // null pointer.
  if (m_globe != nullptr) m_globe->AddRef();
  return S_OK;
}

HRESULT GlobeDocument::get_LayerCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  if (m_globe == nullptr) return S_FALSE;
  auto layers = QueryAs<IGlobeLayers>(m_globe);
  if (!layers) return S_FALSE;
  return layers->get_LayerCount(count);
}

// Finds a layer by walking the enumerator from the start, so the cost grows with the index. For
// index 2, the layers at i = 0 and i = 1 are released by their Ref and the third is detached, its
// reference passing to the caller. A negative index matches no i, so like one past the end it runs
// out the walk and gives S_FALSE with a null layer.
HRESULT GlobeDocument::get_Layer(LONG index, ILayer** layer) {
  if (layer == nullptr) return E_POINTER;
  *layer = nullptr;
  if (m_globe == nullptr) return S_FALSE;
  auto layers = QueryAs<IGlobeLayers>(m_globe);
  Ref<IEnumLayer> walk;
  if (!layers || FAILED(layers->get_Layers(nullptr, VARIANT_FALSE, walk.put())) || !walk) return S_FALSE;
  walk->Reset();
  for (LONG i = 0;; ++i) {
    Ref<ILayer> next;
    if (walk->Next(next.put()) != S_OK || !next) return S_FALSE;
    if (i == index) {
      *layer = next.detach();
      return S_OK;
    }
  }
}

HRESULT GlobeDocument::Close() {
  if (m_document == nullptr) return S_FALSE;
  DestroyDocument();
  return S_OK;
}

// Both callers have checked m_document before they get here. A null storage is turned into
// E_POINTER, which is how SaveAs reports that its new file gave no storage.
HRESULT GlobeDocument::Write(IStorage* storage) {
  if (storage == nullptr || m_globe == nullptr) return E_POINTER;
  return m_headLess ? m_document->WriteAllObjectsStorage(storage, m_globe)
                    : m_document->WriteAllObjectsStorageEx(storage, m_globe, 0);
}

HRESULT GlobeDocument::Save() {
  if (m_document == nullptr) return S_FALSE;
  // The globe can be missing although a document is open, for example after put_Globe(nullptr); a
  // new one is then made and saved.
  if (m_globe == nullptr) {
    const HRESULT made = EnsureGlobe(false);
    if (m_globe == nullptr) return made;
  }
  if (m_path.IsEmpty()) return S_FALSE;
  HRESULT hr;
  {
    // The document's own hold on the file (exclusive after SaveAs) would
    // refuse the write: it lets go first and is opened again afterwards.
    m_document->CloseDocument();
    m_document->OpenDocument(m_path, 0, 0, 0);
    // This Ref ends with the inner block, so the storage is released before the document opens the
    // file again below.
    Ref<IStorage> storage;
    hr = StgOpenStorage(m_path, nullptr, kSaveMode, nullptr, 0, storage.put());
    if (FAILED(hr)) return hr;
    hr = Write(storage.get());
  }
  if (SUCCEEDED(hr)) m_document->OpenDocument(m_path, 1, 0, 0);
  return hr;
}

HRESULT GlobeDocument::SaveAs(BSTR path) {
  if (m_document == nullptr) return S_FALSE;
  if (m_globe == nullptr) {
    const HRESULT made = EnsureGlobe(false);
    if (m_globe == nullptr) return made;
  }
  m_document->CloseDocument();
  const HRESULT created = m_document->OpenDocument(path, 1, 1, 0);
  // A later Save writes to the new file.
  if (SUCCEEDED(created)) m_path = path;
  // Taken after the reopen, so the storage belongs to the new file and not to the one just closed.
  Ref<IStorage> storage;
  m_document->GetInternalStorage(storage.put());
  return Write(storage.get());
}
