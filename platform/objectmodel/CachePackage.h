#pragma once
// A layer's packaged cache as the object model delivers it: the provider
// (answered by the layer) gives a package id and the package reader; the
// reader hands out the cache's blobs as one-dimensional VT_UI1 arrays:
// the data set description ("voz.xml"), one face tree per cube face
// ("voz.mqt") and an optional archive of further files ("config.zip").
//
// The stand-in package takes its blobs from the files of a folder (a cache
// folder, or one a test lays out): "voz.xml", "T<face>/voz.mqt" and
// "config.zip". A missing file is a blob the package does not have (S_FALSE
// and a null array); an empty file is an array of no elements.
#include "platform/com/ComTypes.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/LayerKinds.h"

struct ICachePackageReader : IUnknown {
  NIMBREL_IID("7C0E5B2A-61D4-4E8F-9A3B-2D1F6C8E4A57")  // ours
  virtual HRESULT Reserved3() { return E_NOTIMPL; }
  virtual HRESULT Reserved4() { return E_NOTIMPL; }
  virtual HRESULT Reserved5() { return E_NOTIMPL; }
  virtual HRESULT Reserved6() { return E_NOTIMPL; }
  // 7: the "voz.xml" blob of the package.
  virtual HRESULT GetDescription(LONG packageId, SAFEARRAY** blob) = 0;
  // 8: the "voz.mqt" blob of one cube face (0-5).
  virtual HRESULT GetFaceTree(LONG packageId, LONG face, SAFEARRAY** blob) = 0;
  // 9: the "config.zip" blob.
  virtual HRESULT GetArchive(LONG packageId, SAFEARRAY** blob) = 0;
};

struct ICachePackageProvider : IUnknown {
  static constexpr IID kIID = IID_CachePackageProvider;
  static const IID& Iid() { return kIID; }
  virtual HRESULT Reserved3() { return E_NOTIMPL; }
  virtual HRESULT Reserved4() { return E_NOTIMPL; }
  virtual HRESULT Reserved5() { return E_NOTIMPL; }
  virtual HRESULT get_PackageId(LONG* id) = 0;  // 6
  virtual HRESULT Reserved7() { return E_NOTIMPL; }
  virtual HRESULT Reserved8() { return E_NOTIMPL; }
  virtual HRESULT get_PackageReader(ICachePackageReader** reader) = 0;  // 9: null and S_FALSE when none
  // 10: the connection of the layer's service, which delivers its texture
  // files (ITextureServiceConnection, platform/objectmodel/TextureService.h);
  // null and S_FALSE when none.
  virtual HRESULT get_ServiceConnection(IUnknown** connection) {
    if (connection == nullptr) return E_POINTER;
    *connection = nullptr;
    return S_FALSE;
  }
  // 11, 13: what a host's pick-aware layer under this id is told by a
  // locate: the element number being located, then the hit point (or none).
  // The package layers keep neither.
  virtual HRESULT put_LocatedElement(LONG /*element*/) { return E_NOTIMPL; }
  virtual HRESULT Reserved12() { return E_NOTIMPL; }
  virtual HRESULT putref_LocatedPoint(IUnknown* /*point*/) { return E_NOTIMPL; }
};

namespace nimbrel::om {

// A package whose blobs are the files of folder (UTF-8); its reader answers
// only for packageId. The object answers both interfaces.
HRESULT CreateFolderCachePackage(const char* folder, LONG packageId, ICachePackageProvider** provider);

}  // namespace nimbrel::om
