#pragma once
// CGMxDocument: a globe document file. A globe document keeps a whole globe
// (its layers and scene settings, default symbols, animation, bookmarks and
// the main view) in one compound file; this class opens, creates and closes
// that file, tells a globe document from other compound files, makes a globe
// for a document (with a display on a hidden window, or head-less) and reads
// and writes the document's streams.
//
// The file, streams in write order (every stream created with mode 0x1012):
//   "Version"          String "10.6", then u16 document version 23
//   "Default Symbols"  i32 (the symbol defaults' value), then five default
//                      symbol objects (marker, line, fill, text, 3D marker)
//   "Scene"            the globe as one object
//   "View"             u16 1, u16 1, String (the main viewer's caption), the
//                      main viewer's camera in its persisted form
//   "Animation"        the animation's persisted form (when the globe has one)
//   "Bookmarks"        the globe's bookmarks
// "View", "Animation" and "Bookmarks" are written only with a viewer. The
// reader also understands older versions (down to 1) and published maps
// (the "Alternative Scene", "Alternative Bookmarks", "Alternative View"
// streams). A storage with a "Contents" stream is not a globe document.
//
// A write that fails at any step answers that step's error (E_FAIL for the
// animation) and reverts the storage, so the file keeps its last good
// content. The object changes the process's current folder while a document
// is open (to the document's folder) and gives it back on closing.
#include <memory>

#include "layers/SwitchDir.h"
#include "platform/com/ComTypes.h"
#include "platform/com/Storage.h"

struct IGlobe;
struct IGlobeViewer;
class GlobeViewerBase;

class CGMxDocument {
 public:
  // Storage modes.
  static constexpr DWORD kCreateMode = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;  // 0x11012
  static constexpr DWORD kOpenMode = STGM_TRANSACTED;                                                           // 0x10000
  static constexpr DWORD kOpenSharedMode = STGM_TRANSACTED | STGM_SHARE_DENY_NONE;                              // 0x10040
  static constexpr DWORD kConvertMode = STGM_TRANSACTED | STGM_CONVERT;                                         // 0x30000
  static constexpr DWORD kStreamCreateMode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;               // 0x1012
  static constexpr DWORD kStreamOpenMode = STGM_SHARE_EXCLUSIVE;                                                // 0x10
  // The version text and the document version this writer writes; the reader
  // refuses versions from kRefusedVersion on.
  static constexpr const WCHAR* kVersionText = u"10.6";
  static constexpr uint16_t kDocumentVersion = 23;
  static constexpr uint16_t kRefusedVersion = 24;

  CGMxDocument();
  virtual ~CGMxDocument();
  // Copies share the storage (one more reference) and hold their own copies
  // of the path and of the folder to give back.
  CGMxDocument(const CGMxDocument& other);
  CGMxDocument& operator=(const CGMxDocument& other);

  HRESULT OpenDocument(const WCHAR* path, int openStorage, int create, int denyWrite);
  HRESULT CloseDocument();
  HRESULT GetInternalStorage(IStorage** storage);
  HRESULT IsEngineDocument(int* isDocument);
  HRESULT IsEngineDocumentStorage(IStorage* storage, int* isDocument);
  HRESULT CreateGlobe(IGlobe** globe);
  HRESULT CreateGlobeForImport(int skipAnimation, IGlobe** globe);
  HRESULT IsHeadLessGlobe(int* headLess);
  // The viewer and hidden window the last CreateGlobe gave its globe (null
  // for a head-less one). They live while a holder does: this object and its
  // copies, and whoever keeps the globe longer takes a share here.
  std::shared_ptr<void> GlobeViewer() const { return m_globeViewer; }

  HRESULT WriteAllObjectsStorageEx(IStorage* storage, IGlobe* globe, int unused);
  HRESULT WriteAllObjectsStorage(IStorage* storage, IGlobe* globe);
  HRESULT ReadAllObjectsStorageEx(IStorage* storage, IGlobe* globe, int* unused);
  HRESULT ReadAllObjectsStorage(IStorage* storage, IGlobe* globe);

  // The document's path (null when none) and whether it is open.
  const WCHAR* Path() const { return m_path; }
  bool IsOpen() const { return m_open; }

 private:
  HRESULT GetStorage(IStorage** storage, CSwitchDir& folder, const WCHAR* path, int create, int denyWrite);
  HRESULT SaveToStorageEx(IStorage* storage, IGlobe* globe, IGlobeViewer* viewer);
  HRESULT LoadFromStorageEx(IStorage* storage, IGlobe* globe, IGlobeViewer* viewer);
  HRESULT LoadFromPMFStorageEx(IStorage* storage, IGlobe* globe, IGlobeViewer* viewer);
  HRESULT SaveMainView(IStream* stream, IGlobeViewer* viewer);
  HRESULT LoadMainView(IStream* stream, IGlobeViewer* viewer);
  HRESULT SaveToStorage(IStorage* storage, IGlobe* globe) { return SaveToStorageEx(storage, globe, nullptr); }
  HRESULT LoadFromStorage(IStorage* storage, IGlobe* globe) { return LoadFromStorageEx(storage, globe, nullptr); }
  // The globe's display (ISkyvane3) and its main viewer's IGlobeViewer.
  static HRESULT DisplayAndViewer(IGlobe* globe, IUnknown** display, IGlobeViewer** viewer);

  BSTR m_path = nullptr;
  bool m_open = false;
  IStorage* m_storage = nullptr;
  CSwitchDir m_folder;
  bool m_headLess = false;
  bool m_skipAnimation = false;
  std::shared_ptr<void> m_globeViewer;
};
