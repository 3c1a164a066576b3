/*
 * Writes the resources of a scene layer into a package, into a folder tree, or both.
 * WriteNodeResource picks an entry path from the resource bits in params, gzips what is not a
 * plain texture and passes it to WriteEntry, which adds it to the package and, if asked or if
 * there is no package, writes a file. Init must run first because paths start at the work folder,
 * and SetParams must precede node reads and writes. Reading back looks only at files on disk.
 * Clones share the package and the record of staged files, from which DeleteStore cleans up.
 */
#include "i3s/SpkWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/nexolis/Gzip.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/plinthos/File.h"
#include "platform/plinthos/Utf8Util.h"
#include "platform/tessaron/utl_gzip.h"
#include "platform/windows/Files.h"
#include "platform/windows/Utf.h"

namespace i3s {

using nimbrel::om::Ref;

namespace {

constexpr HRESULT kE_WriteFault = static_cast<HRESULT>(0x8007001D);
// Files read back are loaded whole: larger ones are refused.
constexpr uint64_t kMaxReadBack = gzipDecompressor::kDefaultLimit;

Ref<IMemoryBlobStream> NewBlob() {
  Ref<IMemoryBlobStream> blob;
  PlinCreateInstance(CLSID_MemoryBlobStream, nullptr, CLSCTX_INPROC_SERVER, IMemoryBlobStream::kIID, blob.put_void());
  return blob;
}

// A failed open returns the system's error, while a short write or a failed close returns
// STG_E_WRITEFAULT. The file is left in place after a failure.
HRESULT WriteFileBytes(const FileSystemPath& path, const uint8_t* data, uint32_t size) {
  std::FILE* f = std::fopen(path.SystemPath().c_str(), "wb");
  if (!f) return HRESULT_FROM_WIN32(nimbrel::win::ErrorFromErrno(errno));
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // Buffered bytes may reach the disk only at the close, so its result counts as much as that of
  // fwrite.
  const bool closed = std::fclose(f) == 0;
  return ok && closed ? S_OK : STG_E_WRITEFAULT;
}

// The file's bytes in a new blob, the .gz files gunzipped; null when the file
// is missing, too large or not whole gzip.
Ref<IMemoryBlobStream> LoadContent(const FileSystemPath& path) {
  // The limit is tested against the size on disk, which for a .gz file is the packed size.
  struct stat st;
  if (stat(path.SystemPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxReadBack)
    return {};
  Ref<IMemoryBlobStream> blob = NewBlob();
  BString name(path.Text());
  if (!blob || FAILED(blob->LoadFromFile(name))) return {};
  if (!path.HasExtension(u".gz")) return blob;
  Ref<IMemoryBlobStream> plain;
  if (FAILED(GunzipToBlob(blob.get(), plain.put()))) return {};
  return plain;
}

// The length test comes first so that d[3] is never read past the end; the first byte is not
// compared.
bool IsPng(const uint8_t* d, uint64_t n) { return n >= 4 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G'; }
bool IsKtx2(const uint8_t* d, uint64_t n) {
  static const uint8_t sig[7] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30};
  return n >= 7 && std::memcmp(d, sig, 7) == 0;
}

int FirstSeparator(const String& s) {
  for (int i = 0; i < s.Length(); ++i)
    if (FileSystemPath::IsSeparator(s[i])) return i;
  return -1;
}
int LastSeparator(const String& s) {
  for (int i = s.Length(); i-- > 0;)
    if (FileSystemPath::IsSeparator(s[i])) return i;
  return -1;
}

}  // namespace

// Null data is refused even for size 0. After the argument check *out is null until everything has
// succeeded, and then the caller owns one reference.
HRESULT GzipToBlob(const uint8_t* data, uint32_t size, IMemoryBlobStream** out) {
  if (!data || !out) return E_POINTER;
  *out = nullptr;
  std::vector<uint8_t> packed;
  if (!i3slib::utl::gzip_compress(data, size, &packed)) return E_OUTOFMEMORY;
  Ref<IMemoryBlobStream> blob = NewBlob();
  if (!blob) return E_FAIL;
  if (FAILED(blob->AppendBytes(packed.data(), static_cast<DWORD>(packed.size())))) return E_OUTOFMEMORY;
  *out = blob.detach();
  return S_OK;
}

HRESULT GunzipToBlob(IMemoryBlobStream* in, IMemoryBlobStream** out) {
  if (!in || !out) return E_POINTER;
  *out = nullptr;
  BYTE* bytes = nullptr;
  DWORD size = 0;
  const HRESULT hr = in->GetMemory(&bytes, &size);
  if (FAILED(hr)) return hr;
  Ref<IMemoryBlobStream> blob = NewBlob();
  if (!blob) return E_FAIL;
  gzipDecompressor gz;
  if (gz.InitializeLargeBuffer(blob.get(), nullptr) == 1) {
    // A broken or oversized stream is a failure, never a partial content.
    const int fed = gz.DecompressLargeBuffer(bytes, size);
    // The empty second call ends the stream. Without it, input cut off in the middle could pass as
    // complete.
    if (fed != 1 || gz.DecompressLargeBuffer(nullptr, 0) != 1) return E_FAIL;
  }
  *out = blob.detach();
  return S_OK;
}

// Null or empty text is a success with an empty result. A conversion that throws becomes false,
// also with an empty result, so no exception leaves this function.
bool WideToUtf8(const char16_t* text, uint32_t length, std::string& out) {
  out.clear();
  if (length == 0 || !text) return true;
  try {
    out = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, length));
  } catch (...) {
    out.clear();
    return false;
  }
  return true;
}

std::string WideToNarrow(String text) { return text.ToUtf8(); }

i3s2Spk::i3s2Spk() { AllocateByteCounters(); }

// Gives up only this writer's share; the package lives on while a clone or the caller still holds
// it.
i3s2Spk::~i3s2Spk() { packageWriter.reset(); }

// Derives the work folder and the sublayer prefix from the output path. skipScratchFolder has to
// be set before this call, since it decides whether a scratch folder is put below the output
// folder.
int i3s2Spk::Init(const char16_t* output, std::shared_ptr<i3slib::utl::Slpk_writer> writer, bool isDirect) {
  outputPath = FileSystemPath(output ? output : u"");
  workFolder = outputPath.FolderPart();
  archivePrefix.clear();
  const int sub = workFolder.FindNoCase(u"sublayers\\");
  // A work folder of out\sublayers\3 gives the prefix sublayers\3\. This is taken before
  // spkScratch is appended, or the scratch name would end up in the names of node pages.
  if (sub >= 0) archivePrefix = WideToNarrow(workFolder.Text().Mid(sub) + u"\\");
  packageWriter = std::move(writer);
  direct = isDirect;
  // Only a direct writer with a package does without folders on disk.
  const bool makeFolders = !packageWriter || !direct;
  if (makeFolders && !workFolder.IsEmpty()) File::CreateDirectoryW(workFolder.c_str());
  if (!skipScratchFolder && !workFolder.IsEmpty()) {
    workFolder.Append(u"spkScratch");
    if (makeFolders) File::CreateDirectoryW(workFolder.c_str());
    // This flag lets DeleteStore remove the whole work folder, so it may be set only when that
    // folder is the scratch folder.
    staged->scratchFolder = true;
  }
  return 0;
}

// With the work folder out, the path out\nodes\1 gives nodes\1. The prefix is compared without
// regard to case. The result decides whether WriteEntry stores anything and whether
// ReadNodeResource opens a file.
bool i3s2Spk::RelativeToWork(const FileSystemPath& path, String& relative) const {
  const String& w = workFolder.Text();
  const String& p = path.Text();
  if (w.IsEmpty() || p.Length() <= w.Length() + 1 || path.FindNoCase(w.View()) != 0) return false;
  // The match must end at a separator, or out2\x would count as lying inside out.
  if (!FileSystemPath::IsSeparator(p[w.Length()]) && !FileSystemPath::IsSeparator(w[w.Length() - 1])) return false;
  relative = p.Mid(w.Length());
  while (!relative.IsEmpty() && FileSystemPath::IsSeparator(relative[0])) relative = relative.Mid(1);
  // Every part must stay below the work folder.
  int start = 0;
  // Runs one step past the last character so that the final part is tested too. Empty parts are
  // refused as well, which rules out doubled and trailing separators.
  for (int i = 0; i <= relative.Length(); ++i) {
    if (i < relative.Length() && !FileSystemPath::IsSeparator(relative[i])) continue;
    const String part = relative.Mid(start, i - start);
    if (part.IsEmpty() || part == u"." || part == u"..") return false;
    start = i + 1;
  }
  return !relative.IsEmpty();
}

// Only the first part is kept: nodes\1\features\0.json.gz records nodes, and DeleteStore later
// removes that whole folder. The set is shared with the clones, hence the lock.
void i3s2Spk::NoteStaged(const String& relative) {
  const int sep = FirstSeparator(relative);
  std::lock_guard lock(staged->mutex);
  staged->roots.insert(sep < 0 ? relative : relative.Left(sep));
}

// With a package the bytes go there, and to a file only if alsoFile is set; without one they
// always go to a file. The data is stored as given, so any gzip step has to come before this call.
HRESULT i3s2Spk::WriteEntry(String path, const uint8_t* data, uint32_t size, bool alsoFile) {
  const FileSystemPath p(path);
  String relative;
  const bool inside = RelativeToWork(p, relative);
  if (packageWriter && inside) {
    // Entries are named by their path below the work folder, whichever
    // folder that is.
    // Named as the scene layer library names entries: '\' separated.
    String entry = u"\\" + relative;
    // A relative path nodes/1/a.gz becomes \nodes\1\a.gz.
    entry.Replace(u'/', u'\\');
    const std::string name = WideToNarrow(entry);
    if (!packageWriter->append(name, reinterpret_cast<const char*>(data), static_cast<int>(size), 1, 1))
      return kE_WriteFault;
  }
  if (!alsoFile && packageWriter) return S_OK;
  if (!inside) {
    // A path that reached here from outside the work folder, or with a
    // part that would climb out of it, is not written.
    if (packageWriter) return S_OK;
    return E_INVALIDARG;
  }
  File::CreateDirectoryW(p.FolderPart().c_str());
  const HRESULT hr = WriteFileBytes(p, data, size);
  if (SUCCEEDED(hr)) NoteStaged(relative);
  return hr;
}

// Joins the parts below the work folder. makeFolders creates the parent folder of the result, not
// the result itself.
FileSystemPath i3s2Spk::Build(std::initializer_list<std::u16string_view> parts, bool makeFolders) const {
  FileSystemPath p = workFolder;
  for (auto part : parts) p.Append(part);
  if (makeFolders) File::CreateDirectoryW(p.FolderPart().c_str());
  return p;
}

// Maps the resource bits to one path and stores the data there. S_OK does not prove that something
// was stored, because combinations without a path also return it. *written gets the packed size of
// gzipped resources and stays 0 for textures written by the first branch.
HRESULT i3s2Spk::WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* geometryKind,
                                   uint64_t* written, bool) {
  if (written) *written = 0;
  if (!data || size == 0) return E_INVALIDARG;
  if (!params) return E_INVALIDARG;
  const uint16_t f = params->resourceFlags;
  const String node(nodeId ? nodeId : u"");
  // The gzip and file helpers take 32-bit sizes; a larger value would be cut silently by the casts
  // below.
  if (size > 0xFFFFFFFFull) return E_INVALIDARG;
  // Only text may be cut at a zero byte, since binary data can contain zeros anywhere. A document
  // of 40 characters in a zero-filled buffer of 100 bytes is stored as 40 bytes.
  const bool textMode = params->nodePathFlag == 0 && ((f & 0x8) || params->rawPathFlag);
  if (textMode) {
    // A document ends at its first zero byte, and never beyond size.
    const void* zero = std::memchr(data, 0, static_cast<size_t>(size));
    if (zero) size = static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - data);
    if (size == 0) return E_INVALIDARG;
  }
  const bool png = !textMode && IsPng(data, size);
  const bool files = !packageWriter;

  // The mask 0x7802 covers the main texture, the three PBR channels and 0x4000. The document bit
  // must be clear, because a shared resource (0x000A) carries the texture bit too.
  if ((f & 0x7802) != 0 && !(f & 0x8)) {
    String name;
    if (!packageWriter) {
      name = png ? u"0_0.png" : u"0_0.jpg";
    } else {
      const bool ktx2 = IsKtx2(data, size);
      // Later tests override earlier ones, so a PBR channel wins over the main texture: 0x0802
      // with PNG data first gets 0.png and then 2.png, and with KTX2 data 1.ktx2 and then 5.ktx2.
      if ((f & 0xA) == 0x2) name = png ? u"0.png" : u"0.jpg";
      if ((f & 0x28) == 0x20) name = u"0_0_1.dds.gz";
      if (ktx2) name = u"1.ktx2";
      if ((f & 0x808) == 0x800) name = png ? u"2.png" : ktx2 ? u"5.ktx2" : u"2.jpg";
      else if ((f & 0x1008) == 0x1000) name = ktx2 ? u"6.ktx2" : u"3.jpg";
      else if ((f & 0x2008) == 0x2000) name = ktx2 ? u"7.ktx2" : u"4.jpg";
    }
    // Reached for example by 0x4000 alone when the data is not KTX2: there is no name, so nothing
    // is stored.
    if (name.IsEmpty()) return S_OK;
    const FileSystemPath p = Build({u"nodes", node.View(), u"textures", name.View()}, files);
    return WriteEntry(p.Text(), data, static_cast<uint32_t>(size), false);
  }

  FileSystemPath p;
  bool alsoFile = false;
  bool variant = false;
  // The first match wins, so the order of these tests matters. Each mask includes bits that must
  // be clear: (f & 0x28) == 0x20 asks for DDS without the document bit. Likewise 0x0015 is the
  // scene layer document, and 0x0001 alone is geometry.
  if ((f & 0x28) == 0x20) {
    p = Build({u"nodes", node.View(), u"textures", u"0_0_1.bin.dds.gz"}, files);
    variant = true;
  } else if ((f & 0x108) == 0x100) {
    p = Build({u"nodes", node.View(), u"textures", u"0_0_2.bin.ktx.gz"}, files);
    variant = true;
  } else if ((f & 0x9) == 0x1 && (f & 0x15) == 0x15) {
    p = Build({u"3dSceneLayer.json.gz"}, files);
  } else if ((f & 0x9) == 0x1) {
    const bool second = geometryKind && *geometryKind > 0;
    p = Build({u"nodes", node.View(), u"geometries", second ? u"1.bin.gz" : u"0.bin.gz"}, files);
  } else if ((f & 0xA) == 0xA) {
    p = Build({u"nodes", node.View(), u"shared", u"sharedResource.json.gz"}, files);
  } else if ((f & 0xC) == 0xC) {
    p = Build({u"nodes", node.View(), u"3dNodeIndexDocument.json.gz"}, files);
  } else if ((f & 0x9) == 0x9) {
    // A node of 12\attributes\f_3 goes to nodes\12\attributes\f_3\0.bin.gz. Without "attributes"
    // only the part before the first separator is used, for the features file.
    const int attr = node.Find(u"attributes");
    if (attr > 0) {
      const int first = FirstSeparator(node);
      const String n = first < 0 ? node : node.Left(first);
      const String k = node.Mid(LastSeparator(node) + 1);
      p = Build({u"nodes", n.View(), u"attributes", k.View(), u"0.bin.gz"}, files);
    } else {
      const int first = FirstSeparator(node);
      const String n = first < 0 ? node : node.Left(first);
      p = Build({u"nodes", n.View(), u"features", u"0.json.gz"}, files);
    }
  } else if ((f & 0x18) == 0x18) {
    // Layer information is not stored here; S_FALSE tells the caller so without being a failure.
    return S_FALSE;
  } else if (params->nodePathFlag == 1) {
    p = Build({u"3dSceneLayer.json.gz"}, files);
  } else if (params->rawPathFlag) {
    // The caller's text is the folder itself, below the work folder. The result is also written as
    // a file, because GetJSONFromFile reads from disk and never from the package.
    p = Build({node.View(), u"0.json.gz"}, true);
    alsoFile = true;
  } else {
    return S_OK;
  }

  Ref<IMemoryBlobStream> packed;
  HRESULT hr = GzipToBlob(data, static_cast<uint32_t>(size), packed.put());
  if (FAILED(hr)) return hr;
  // These bytes belong to packed, which must stay alive until WriteEntry has returned.
  BYTE* bytes = nullptr;
  DWORD count = 0;
  hr = packed->GetMemory(&bytes, &count);
  if (FAILED(hr)) return hr;
  hr = WriteEntry(p.Text(), bytes, count, alsoFile);
  if (FAILED(hr)) return hr;
  if (written) *written = count;
  // After a DDS or KTX variant the staging buffer is zeroed and resourceFlags becomes 0x000A, so
  // the next write with these params is a shared resource unless the caller sets the flags again.
  if (variant) ResetStagingBuffer(node.c_str(), size, static_cast<uint32_t>(size));
  return hr;
}

// *size is the buffer's room on entry and the content's size on return. A null buffer asks for the
// size alone, and every call loads and unpacks the file again. A resource that went only into the
// package is not found.
bool i3s2Spk::ReadNodeResource(const char16_t* nodeId, uint8_t* buffer, uint64_t* size) {
  if (!params || !size) return false;
  const uint16_t f = params->resourceFlags;
  const String node(nodeId ? nodeId : u"");
  if (node.IsEmpty()) return false;
  FileSystemPath p;
  if ((f & 0x2) && !(f & 0x8)) p = Build({u"nodes", node.View(), u"textures", u"0_0.jpg"}, false);
  else if ((f & 0x1) && !(f & 0x8)) p = Build({u"nodes", node.View(), u"geometries", u"0.bin.gz"}, false);
  else if ((f & 0x8) && (f & 0x2)) p = Build({u"nodes", node.View(), u"shared", u"sharedResource.json.gz"}, false);
  else if (f & 0x4) p = Build({u"nodes", node.View(), u"3dNodeIndexDocument.json.gz"}, false);
  else if ((f & 0x8) && (f & 0x1)) p = Build({u"nodes", node.View(), u"features", u"0.json.gz"}, false);
  else return false;
  String relative;
  // The node id comes from the caller, so the path is tested before opening: a part such as ..
  // gives false.
  if (!RelativeToWork(p, relative)) return false;
  Ref<IMemoryBlobStream> content = LoadContent(p);
  if (!content) return false;
  BYTE* bytes = nullptr;
  DWORD count = 0;
  if (FAILED(content->GetMemory(&bytes, &count))) return false;
  // The content is handed back when the caller's buffer holds it; the size
  // is reported either way.
  const uint64_t room = *size;
  *size = count;
  // With room for 100 bytes and a content of 250, nothing is copied, *size becomes 250 and the
  // result is still true, so the caller must compare the sizes.
  if (buffer && count <= room && count > 0) std::memcpy(buffer, bytes, count);
  return true;
}

// Removes files on disk and leaves the package alone. The record is shared, so this also removes
// what clones have staged; call it when none of them needs its files any more.
bool i3s2Spk::DeleteStore() {
  std::lock_guard lock(staged->mutex);
  if (staged->scratchFolder) {
    File::DeleteDirectory(workFolder.c_str());
  } else {
    // The work folder is the output folder: only what was staged goes.
    for (const String& root : staged->roots) {
      FileSystemPath p = workFolder;
      p.Append(root.View());
      struct stat st;
      const std::string sys = p.SystemPath();
      // lstat does not follow links, so a symbolic link is removed itself and its target stays. A
      // root that no longer exists is skipped.
      if (lstat(sys.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) File::DeleteDirectory(p.c_str());
      else std::remove(sys.c_str());
    }
  }
  staged->roots.clear();
  return true;
}

// The path only has to be non-empty and is not used otherwise. Besides clearing the buffer, the
// call switches the params to the shared resource kind.
HRESULT i3s2Spk::ResetStagingBuffer(const char16_t* path, uint64_t, uint32_t size) {
  if (!path || !*path) return E_INVALIDARG;
  const HRESULT hr = PrepareStaging(size);
  if (FAILED(hr)) return hr;
  if (params) params->resourceFlags = 0x000A;
  return S_OK;
}

HRESULT i3s2Spk::WriteAttributes(IUnknown* source, BSTR fieldName, int fieldIndex, IOIDList* ids,
                                 const char16_t* nodeId, const char16_t* attributeKey, void*, uint8_t** buffer,
                                 uint32_t* size, bool* oid64, bool write) {
  return WriteAttributesShared(Form::kPackage, source, fieldName, fieldIndex, ids, nodeId, attributeKey, buffer, size,
                               oid64, write);
}

HRESULT i3s2Spk::WriteStatistics(IUnknown* layer, IPropertySet*, const char16_t* fieldName, int,
                                 const char16_t* key, const std::vector<String>* options, IJSONObject** json,
                                 bool write) {
  const HRESULT hr = WriteStatisticsShared(layer, fieldName, key, options, json, write);
  // Cleared even when the write failed; otherwise the next node resource could be taken for one
  // with a caller-given path.
  if (write && params) params->rawPathFlag = 0;
  return hr;
}

HRESULT i3s2Spk::BuildStatisticsJson(IUnknown* layer, StringQuad field, const std::vector<String>*,
                                     IJSONObject** out) {
  return BuildStatisticsJsonShared(Form::kPackage, layer, std::move(field), out);
}

// The clone gets its own counters, staging buffer and cache object, but shares the package and the
// staged record. Params are not copied, so SetParams must be called before it can read or write
// nodes. Init is not needed, as the copied work folder already includes any scratch folder. The
// caller owns the clone.
HRESULT i3s2Spk::Clone(MLT::MLT_DataReadWriter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* clone = new (std::nothrow) i3s2Spk();
  if (!clone) return E_FAIL;
  clone->outputPath = outputPath;
  clone->workFolder = workFolder;
  clone->packageWriter = packageWriter;
  clone->direct = direct;
  // Node pages of a sublayer keep their prefix through every clone.
  clone->archivePrefix = archivePrefix;
  clone->skipScratchFolder = skipScratchFolder;
  clone->staged = staged;
  clone->cacheFolder = cacheFolder;
  clone->attributeCache = ReopenCacheForClone().release();
  *out = clone;
  return S_OK;
}

// Loads a file, unpacks it if its name ends in .gz, and parses the UTF-8 text into the caller's
// object. A path that begins with a separator is used as it stands. A missing or damaged file
// gives E_FAIL before target is touched.
HRESULT i3s2Spk::GetJSONFromFile(String path, IJSONObject* target) {
  if (!target) return E_POINTER;
  FileSystemPath p(path);
  if (p.IsEmpty()) return E_INVALIDARG;
  // Resource paths are relative to the work folder.
  if (!FileSystemPath::IsSeparator(path[0])) {
    FileSystemPath full = workFolder;
    full.Append(path.View());
    p = full;
  }
  Ref<IMemoryBlobStream> content = LoadContent(p);
  if (!content) return E_FAIL;
  BYTE* bytes = nullptr;
  DWORD count = 0;
  HRESULT hr = content->GetMemory(&bytes, &count);
  if (FAILED(hr)) return hr;
  BString text;
  // Attach takes over the new string without copying it, so text frees it on every return below.
  text.Attach(UTF8Util::UTF82BSTR(std::string_view(reinterpret_cast<const char*>(bytes), count)));
  if (!text.Get()) return E_FAIL;
  Ref<IJSONReader> reader;
  hr = PlinCreateInstance(CLSID_JSONReader, nullptr, CLSCTX_INPROC_SERVER, IJSONReader::kIID, reader.put_void());
  if (FAILED(hr) || !reader) return FAILED(hr) ? hr : E_FAIL;
  hr = reader->ReadFromString(text);
  if (FAILED(hr)) return hr;
  return target->LoadFromReader(reader.get());
}

// Converts the page to UTF-8, gzips it and stores it under the sublayer prefix. Null JSON or text
// that cannot be converted gives false, and nothing is stored.
bool i3s2Spk::WriteNodePage(std::string path, BSTR json) {
  std::string utf8;
  if (!json || !WideToUtf8(json, SysStringLen(json), utf8)) return false;
  Ref<IMemoryBlobStream> packed;
  if (FAILED(GzipToBlob(reinterpret_cast<const uint8_t*>(utf8.data()), static_cast<uint32_t>(utf8.size()),
                        packed.put())))
    return false;
  BYTE* bytes = nullptr;
  DWORD count = 0;
  if (FAILED(packed->GetMemory(&bytes, &count))) return false;
  const std::string name = archivePrefix + path;
  if (packageWriter) return packageWriter->append(name, reinterpret_cast<const char*>(bytes), static_cast<int>(count), 1, 1);
  // Without a package the tree gets its node pages as files.
  const FileSystemPath p = Build({String::FromUtf8(name).View()}, true);
  return SUCCEEDED(WriteEntry(p.Text(), bytes, count, true));
}

// Both calls report success and drop their arguments, so a message passed here is not logged.
bool i3s2Spk::SetLogSink(ServerMsgMgr*) { return true; }
bool i3s2Spk::LogMessage(const char16_t*, const char16_t*, int) { return true; }

}  // namespace i3s
