/*
 * Gives tests layers whose interfaces, results and failures can be set from outside, plus a way to
 * check written files without the code under test. A test shapes a TestLayer through its members
 * and its state object; Find then decides which interfaces it shows, and calls such as
 * put_PathBase leave a record in that state. Save and Load mirror one another and recurse through
 * SaveObject and LoadObject, so a nested group makes the round trip as a tree. RegisterClasses
 * ties the class to the CLSID that GetClassID reports, which a stored member needs to be created
 * again. On the file side, OleDump runs a Python script and the two functions after it pick stream
 * names or bytes out of its lines.
 */
#pragma once
// Shared helpers of the layer and document tests: a scratch folder, a layer
// class of the tests' own whose persistence can be made to fail, and the
// independent compound file reader (python3-olefile).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerFile.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"

namespace layers_test {

using nimbrel::om::Ref;

inline constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";
inline constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

inline std::u16string U16(const std::string& s) { return nimbrel::win::Utf8ToUtf16(s); }

struct ScratchFolder {
  ScratchFolder() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array rather than
    // a pointer to a literal.
    char pattern[] = "/tmp/nimbrel-layers-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Only builds the path and creates nothing. An absolute name would replace the folder instead of
  // being joined to it.
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
  std::string path;
};

// What a test layer does and records.
struct TestLayerState {
  // The switches are read at the moment of each call, so a test can change them on a living layer.
  bool thumbnails = false;    // answers ILayerFileThumbnails
  bool hasFlag = false;       // answers ILayerFileFlag
  VARIANT_BOOL flag = VARIANT_TRUE;
  bool hasPathBase = true;    // answers ILayerPathBase
  bool failSave = false;      // Save answers STG_E_WRITEFAULT
  std::vector<std::u16string> pathBases;  // every folder given through slot 8
  // Not owned: the vector must outlive the layers that log to it. Pointing several layers at one
  // vector shows the order of calls across them.
  std::vector<std::string>* order = nullptr;  // shared log: "<name>:<folder>"
  Ref<IUnknown> tileSource;  // handed out through ITileSourceProvider
  bool hasTileProvider = false;
  HRESULT providerResult = S_OK;
};

inline constexpr CLSID CLSID_TestLayer = MakeGuid("5D0E8B71-63E4-4C1E-9A52-0B7C1D2E3F40");

// A layer of the tests' own: a name, members, and the interfaces the state asks for.
class TestLayer final : public ILayer,
                        public ILayerGroupMembers,
                        public ILayerFileThumbnails,
                        public ILayerFileFlag,
                        public ILayerPathBase,
                        public ILayerIdentity,
                        public ITileSourceProvider,
                        public ILayerExtensions,
                        public IPersistStream {
 public:
  // The state is held by shared_ptr, so a test can keep a copy and read the records after the
  // layer is gone.
  TestLayer() : state(std::make_shared<TestLayerState>()) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // The result travels as void*, so each branch must cast to the exact base first; every base
    // sits at its own address in the object. IUnknown is answered through ILayer each time,
    // because COM compares that pointer to tell whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == ILayer::kIID) return static_cast<ILayer*>(this);
    // A layer counts as a group only while it has members, so add them before handing it to code
    // that asks.
    if (riid == ILayerGroupMembers::kIID) return members.empty() ? nullptr : static_cast<ILayerGroupMembers*>(this);
    if (riid == ILayerFileThumbnails::kIID) return state->thumbnails ? static_cast<ILayerFileThumbnails*>(this) : nullptr;
    if (riid == ILayerFileFlag::kIID) return state->hasFlag ? static_cast<ILayerFileFlag*>(this) : nullptr;
    if (riid == ILayerPathBase::kIID) return state->hasPathBase ? static_cast<ILayerPathBase*>(this) : nullptr;
    if (riid == ILayerIdentity::kIID) return static_cast<ILayerIdentity*>(this);
    if (riid == ITileSourceProvider::kIID) return state->hasTileProvider ? static_cast<ITileSourceProvider*>(this) : nullptr;
    if (riid == IPersistStream::kIID || riid == IPersist::kIID) return static_cast<IPersistStream*>(this);
    if (riid == ILayerExtensions::kIID) return static_cast<ILayerExtensions*>(this);
    return nullptr;
  }

  std::u16string name = u"test layer";
  std::vector<Ref<IUnknown>> extensions;
  std::function<void()> onSave;  // called at the start of every Save
  std::vector<Ref<ILayer>> members;
  std::shared_ptr<TestLayerState> state;

  // ILayer
  HRESULT get_Name(BSTR* n) override { return n ? (*n = SysAllocString(name.c_str()), S_OK) : E_POINTER; }
  HRESULT put_Name(BSTR n) override { return name = n ? n : u"", S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_TRUE, S_OK) : E_POINTER; }
  // The E_NOTIMPL methods leave their out parameters untouched.
  HRESULT get_AreaOfInterest(IEnvelope**) override { return E_NOTIMPL; }
  HRESULT get_MinimumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MinimumScale(double) override { return E_NOTIMPL; }
  HRESULT get_MaximumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MaximumScale(double) override { return E_NOTIMPL; }
  HRESULT get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_Cached(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Cached(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  // ILayerGroupMembers
  HRESULT get_Count(LONG* c) override { return c ? (*c = static_cast<LONG>(members.size()), S_OK) : E_POINTER; }
  HRESULT get_Layer(LONG i, ILayer** l) override {
    if (!l) return E_POINTER;
    // The negative test comes first, since the cast would turn -1 into a huge index.
    if (i < 0 || static_cast<size_t>(i) >= members.size()) return E_INVALIDARG;
    members[static_cast<size_t>(i)].CopyTo(l);
    return S_OK;
  }
  // ILayerFileFlag
  HRESULT put_Flag(VARIANT_BOOL on) override { return state->flag = on, S_OK; }
  HRESULT get_Flag(VARIANT_BOOL* on) override { return on ? (*on = state->flag, S_OK) : E_POINTER; }
  // ILayerPathBase
  HRESULT put_PathBase(BSTR folder) override {
    // A null folder is recorded as an empty string, so the call still shows up in the records.
    const std::u16string f = folder ? folder : u"";
    state->pathBases.push_back(f);
    if (state->order) state->order->push_back(nimbrel::win::Utf16ToUtf8(name) + ":" + nimbrel::win::Utf16ToUtf8(f));
    return S_OK;
  }
  // ITileSourceProvider
  HRESULT get_TileSourceObject(IUnknown** source) override {
    if (!source) return E_POINTER;
    *source = nullptr;
    // Only failure codes are passed on, with the out pointer already null. Another success code,
    // such as S_FALSE, falls through and is reported as S_OK.
    if (FAILED(state->providerResult)) return state->providerResult;
    state->tileSource.CopyTo(source);
    return S_OK;
  }
  // ILayerExtensions
  HRESULT get_ExtensionCount(LONG* n) override { return n ? (*n = static_cast<LONG>(extensions.size()), S_OK) : E_POINTER; }
  HRESULT get_Extension(LONG i, IUnknown** e) override {
    if (!e) return E_POINTER;
    if (i < 0 || static_cast<size_t>(i) >= extensions.size()) return E_INVALIDARG;
    extensions[static_cast<size_t>(i)].CopyTo(e);
    return S_OK;
  }
  HRESULT AddExtension(IUnknown* e) override { return extensions.emplace_back(e), S_OK; }
  HRESULT RemoveExtension(LONG) override { return E_NOTIMPL; }
  // IPersistStream: the name, then the members.
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_TestLayer, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    // Runs before the failure check, so the hook also fires for a Save that is set to fail.
    if (onSave) onSave();
    if (state->failSave) return STG_E_WRITEFAULT;
    // Counts UTF-16 code units, not bytes: "test layer" stores 10 and then 20 bytes of text.
    const uint32_t n = static_cast<uint32_t>(name.size());
    HRESULT hr = PlinStreamWrite(s, n);
    if (SUCCEEDED(hr) && n) hr = PlinStreamWrite(s, name.data(), n * 2);
    const uint32_t m = static_cast<uint32_t>(members.size());
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m);
    // After the first failure hr stops the remaining members from being written, but what went
    // before stays in the stream.
    for (auto& member : members)
      if (SUCCEEDED(hr)) hr = SaveObject(s, member.get());
    return hr;
  }
  HRESULT Load(IStream* s) override {
    uint32_t n = 0;
    HRESULT hr = PlinStreamRead(s, &n);
    if (FAILED(hr)) return hr;
    // Limits a damaged length before memory is allocated for it. Save does not apply this limit or
    // the one of 64 members below, so a larger layer can be written but not read back.
    if (n > 4096) return E_FAIL;
    name.assign(n, u' ');
    if (n && FAILED(hr = PlinStreamRead(s, name.data(), n * 2))) return hr;
    uint32_t m = 0;
    if (FAILED(hr = PlinStreamRead(s, &m))) return hr;
    if (m > 64) return E_FAIL;
    for (uint32_t i = 0; i < m; ++i) {
      Ref<ILayer> member;
      if (FAILED(hr = LoadObject(s, ILayer::kIID, member.put_void()))) return hr;
      // Appends without clearing, so Load expects a layer that has no members yet. The state is
      // not part of the stream and stays as constructed.
      members.push_back(member);
    }
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
};

inline void RegisterClasses() {
  nimbrel::om::RegisterObjectModelClasses();
  nimbrel::om::RegisterCreatable<TestLayer>(CLSID_TestLayer);
}

inline TestLayer* NewTestLayer(const std::u16string& name) {
  auto* layer = new TestLayer();
  layer->name = name;
  return layer;
}

// Runs the independent reader over a file: each line of its output.
inline std::vector<std::string> OleDump(const std::string& file, const std::vector<std::string>& streams = {}) {
  // The single quotes keep names with spaces together as one shell argument.
  std::string command = std::string("/usr/bin/python3 ") + NIMBREL_SOURCE_DIR + "/tests/layers/olefile_dump.py '" + file + "'";
  for (const auto& s : streams) command += " '" + s + "'";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  // No lines come back when the pipe cannot be opened, the same result as a script that prints
  // nothing.
  if (!pipe) return lines;
  std::array<char, 1 << 16> buffer{};
  std::string all;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) all.append(buffer.data(), n);
  pclose(pipe);
  size_t start = 0;
  // Blank lines inside the output are kept, while a final newline adds no extra entry: a, a blank
  // line and b give three strings.
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The stream names the independent reader lists, in its order.
inline std::vector<std::string> OleStreamNames(const std::string& file) {
  std::vector<std::string> names;
  for (const auto& line : OleDump(file))
    if (line.rfind("stream ", 0) == 0) names.push_back(line.substr(7, line.rfind(' ') - 7));
  // The name ends at the last space of the line, so it may hold spaces itself: "stream Foo Bar
  // 120" gives "Foo Bar".
  return names;
}

// The bytes of one stream through the independent reader.
inline std::vector<uint8_t> OleStreamBytes(const std::string& file, const std::string& stream) {
  for (const auto& line : OleDump(file, {stream}))
    if (line.rfind("hex " + stream + " ", 0) == 0) {
      // Skips "hex ", the name and one space, 5 characters plus the name. For the stream Layer,
      // "hex Layer 0aff" is cut at 10 and yields the bytes 10 and 255.
      const std::string hex = line.substr(5 + stream.size());
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      return bytes;
    }
  // A stream that was not listed and one with no bytes both give an empty vector.
  return {};
}

}  // namespace layers_test
