/*
 * Writes one layer into a compound file of its own and reads it back. The layer goes through an
 * object stream into a stream named Layer, and two thumbnail pictures may follow in streams beside
 * it. Writing is transacted and committed step by step, the layer first, so a later thumbnail
 * failure does not take the layer out of the file. The reader opens just the Layer stream, so that
 * name must stay the same on both sides.
 */
#include "layers/LYRDocument.h"

#include "framework/ServerModule.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Picture.h"
#include "platform/iconara/Iconara.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerFile.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/windows/Files.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Transacted means that changes stay pending until Commit, and Revert drops what came after the
// last one.
constexpr DWORD kCreateFile = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;  // 0x11012
// Compound files require exclusive sharing for the streams inside them.
constexpr DWORD kCreateStream = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;                  // 0x1012

// The two thumbnail bitmaps, deleted whatever becomes of the write.
struct Thumbnails {
  HBITMAP small = nullptr;
  HBITMAP large = nullptr;
  ~Thumbnails() {
    if (small != nullptr) DeleteObject(small);
    if (large != nullptr) DeleteObject(large);
  }
};

Ref<IPicture> MakePicture(HBITMAP bitmap) {
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_BITMAP;
  desc.bmp.hbitmap = bitmap;
  Ref<IPicture> picture;
  // FALSE leaves the bitmap with the caller: the picture does not delete it. The bitmap must
  // therefore outlive the picture, as it does in WriteLayerFile, where Thumbnails is declared
  // before the pictures and so destroyed after them.
  if (FAILED(OleCreatePictureIndirect(&desc, IID_IPicture, FALSE, picture.put_void()))) return {};
  return picture;
}

}  // namespace

CLYRDocument::CLYRDocument() = default;

CLYRDocument::~CLYRDocument() {
  SysFreeString(m_path);
  if (m_storage != nullptr) m_storage->Release();
  // m_folder gives back its folder as it goes.
}

HRESULT CLYRDocument::WriteLayerFile(const WCHAR* path, IUnknown* layer) {
  if (path == nullptr || layer == nullptr) return E_POINTER;
  Ref<IStorage> file;
  HRESULT hr = StgCreateDocfile(path, kCreateFile, 0, file.put());
  if (FAILED(hr)) return hr;
  if (!file) return E_FAIL;

  Thumbnails thumbnails;
  // The interface is merely probed: a layer that lacks it gets no thumbnails, and both handles
  // stay null.
  if (QueryAs<ILayerFileThumbnails>(layer)) {
    HMODULE resources = velmar::GetResourceModule();
    thumbnails.small = LoadImageResource(resources, kSmallImageId);
    thumbnails.large = LoadImageResource(resources, kLargeImageId);
  }

  // The layer is written without this flag; it is not set back afterwards.
  if (auto flag = QueryAs<ILayerFileFlag>(layer)) {
    VARIANT_BOOL on = VARIANT_FALSE;
    if (SUCCEEDED(flag->get_Flag(&on)) && on != VARIANT_FALSE) flag->put_Flag(VARIANT_FALSE);
  }

  {
    Ref<IStream> stream;
    hr = file->CreateStream(u"Layer", kCreateStream, 0, 0, stream.put());
    if (FAILED(hr) || !stream) {
      // A layer file without its layer is of no use: nothing is kept.
      file->Revert();
      return FAILED(hr) ? hr : E_FAIL;
    }
    Ref<IObjectStream> objects;
    hr = PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_INPROC_SERVER, IObjectStream::kIID,
                            objects.put_void());
    HRESULT written = E_FAIL;
    if (SUCCEEDED(hr) && objects) {
      // The version has to be set before SaveObject, which writes the layer. An object stream
      // without IDocumentVersion is used as it is.
      if (auto version = objects.As<IDocumentVersion>()) version->put_DocumentVersion(m_saveVersion);
      objects->putref_Stream(stream.get());
      written = objects->SaveObject(layer);
      objects->putref_Stream(nullptr);
    }
    // The comparison is with S_OK, not SUCCEEDED, so an S_FALSE from the save or the commit also
    // counts as failure. The commit here fixes the layer in the file before the thumbnails are
    // tried.
    if (written != S_OK || file->Commit(0) != S_OK) {
      file->Revert();
      return E_FAIL;
    }
  }
  hr = S_OK;

  // Thumbnails go in as a pair: if one bitmap did not load, both are skipped and the result is
  // still S_OK.
  if (thumbnails.small != nullptr && thumbnails.large != nullptr) {
    Ref<IPicture> small = MakePicture(thumbnails.small);
    Ref<IPicture> large = MakePicture(thumbnails.large);
    if (!small || !large) return E_FAIL;
    const struct {
      const WCHAR* name;
      IPicture* picture;
      bool last;
    } images[] = {{u"LayerSmallImage", small.get(), false}, {u"LayerLargeImage", large.get(), true}};
    for (const auto& image : images) {
      Ref<IStream> stream;
      const HRESULT created = file->CreateStream(image.name, kCreateStream, 0, 0, stream.put());
      if (FAILED(created) || !stream) {
        // A stream that cannot be created is skipped, and just the last image's failure shows in
        // the result. If the small one fails and the large one is written, the caller gets S_OK;
        // if the large one fails, its error is returned.
        if (image.last) hr = FAILED(created) ? created : E_FAIL;
        continue;
      }
      LONG size = 0;
      if (image.picture->SaveAsFile(stream.get(), TRUE, &size) != S_OK || file->Commit(0) != S_OK) {
        // Drops the changes since the last commit. If the large image fails here, the layer and a
        // small image already committed stay in the file although E_FAIL is returned.
        file->Revert();
        return E_FAIL;
      }
      if (image.last) hr = S_OK;
    }
  }
  return hr;
}

HRESULT SaveLayerToLyrFile(IUnknown* layer, const WCHAR* path) {
  if (path == nullptr) return E_INVALIDARG;
  // The result is ignored because having no earlier file at this path is an ordinary case.
  DeleteFileW(path);
  CLYRDocument document;
  return document.WriteLayerFile(path, layer);
}

HRESULT ReadLayerFile(const WCHAR* path, ILayer** layer) {
  if (layer == nullptr) return E_POINTER;
  *layer = nullptr;
  if (path == nullptr) return E_INVALIDARG;
  // Declared before the storage and streams, so it is destroyed after them, when the function
  // returns.
  CSwitchDir folder;
  folder.Switch(path);
  Ref<IStorage> storage;
  HRESULT hr = StgOpenStorage(path, nullptr, STGM_READ | STGM_TRANSACTED, nullptr, 0, storage.put());
  if (FAILED(hr)) return hr;
  if (!storage) return E_FAIL;
  Ref<IStream> stream;
  hr = storage->OpenStream(u"Layer", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put());
  if (FAILED(hr)) return hr;
  Ref<IObjectStream> objects;
  hr = PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_INPROC_SERVER, IObjectStream::kIID,
                          reinterpret_cast<void**>(objects.put()));
  if (FAILED(hr)) return hr;
  if (!objects) return E_FAIL;
  objects->putref_Stream(stream.get());
  hr = objects->LoadObject(ILayer::kIID, nullptr, reinterpret_cast<void**>(layer));
  // Success must come with a layer. S_FALSE, or S_OK with a null pointer, becomes E_FAIL, and a
  // layer delivered with S_FALSE is released first so that the caller is not left with a reference
  // beside an error.
  if (SUCCEEDED(hr) && (hr == S_FALSE || *layer == nullptr)) {
    if (*layer != nullptr) (*layer)->Release();
    *layer = nullptr;
    hr = E_FAIL;
  }
  return hr;
}
