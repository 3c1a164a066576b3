/*
 * Serves the files of a cache package folder as byte arrays. A single object is both the provider
 * and the reader, bound to one folder and one package id; each reader method picks a relative file
 * name, Blob checks the id, and FileBlob loads the file anew on every call. A file that cannot be
 * read gives S_FALSE and a null array, so callers must test for more than a success code.
 */
#include "platform/objectmodel/CachePackage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

// The file's bytes as a byte array; S_FALSE and null when it cannot be read.
HRESULT FileBlob(const std::string& path, SAFEARRAY** blob) {
  if (blob == nullptr) return E_POINTER;
  *blob = nullptr;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return S_FALSE;
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and a partly
  // read file is dropped.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return S_FALSE;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  // An empty file still gives S_OK with an array of no elements, unlike a missing file; there is
  // just nothing to copy.
  if (!bytes.empty()) {
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
  }
  *blob = array;
  return S_OK;
}

class FolderCachePackage final : public ICachePackageProvider, public ICachePackageReader {
 public:
  FolderCachePackage(std::string folder, LONG id) : folder_(std::move(folder)), id_(id) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Both bases derive from IUnknown, so one of them has to be picked; always taking the provider
    // gives the object one stable identity pointer.
    if (riid == IID_IUnknown || riid == ICachePackageProvider::kIID) return static_cast<ICachePackageProvider*>(this);
    if (riid == ICachePackageReader::kIID) return static_cast<ICachePackageReader*>(this);
    return nullptr;
  }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }

  HRESULT get_PackageId(LONG* id) override { return id ? (*id = id_, S_OK) : E_POINTER; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT get_PackageReader(ICachePackageReader** reader) override {
    if (reader == nullptr) return E_POINTER;
    // The reader is this same object, so the caller gets a reference of its own to release.
    AddRef();
    *reader = this;
    return S_OK;
  }

  HRESULT GetDescription(LONG id, SAFEARRAY** blob) override { return Blob(id, "voz.xml", blob); }
  HRESULT GetFaceTree(LONG id, LONG face, SAFEARRAY** blob) override {
    if (face < 0 || face > 5) {
      if (blob) *blob = nullptr;
      return E_INVALIDARG;
    }
    // Face 3 reads "T3/voz.mqt" below the folder.
    return Blob(id, "T" + std::to_string(face) + "/voz.mqt", blob);
  }
  HRESULT GetArchive(LONG id, SAFEARRAY** blob) override { return Blob(id, "config.zip", blob); }

 private:
  // Private, so the object cannot live on the stack or be deleted from outside.
  ~FolderCachePackage() = default;
  HRESULT Blob(LONG id, const std::string& name, SAFEARRAY** blob) {
    if (blob == nullptr) return E_POINTER;
    *blob = nullptr;
    if (id != id_) return E_INVALIDARG;
    return FileBlob(folder_ + "/" + name, blob);
  }
  std::string folder_;
  LONG id_;
};

}  // namespace

// The folder is not opened here; a wrong path shows up later as S_FALSE from the reader methods.
HRESULT CreateFolderCachePackage(const char* folder, LONG packageId, ICachePackageProvider** provider) {
  if (provider == nullptr) return E_POINTER;
  *provider = nullptr;
  if (folder == nullptr || *folder == 0) return E_INVALIDARG;
  *provider = new FolderCachePackage(folder, packageId);
  return S_OK;
}

}  // namespace nimbrel::om
