// The globe tile reader: its source, reads, persisted form and releases.
#include <fstream>
#include <iomanip>

#include "LayersTestSupport.h"
#include "layers/GlobeTileReader.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/plinthos/StreamVersion.h"

using namespace layers_test;

namespace {

// A tile source of the test's own: records the calls and answers a tile.
struct TestTileSource final : IGlobeTileSource {
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IGlobeTileSource::kIID ? static_cast<IGlobeTileSource*>(this) : nullptr;
  }
  // Entries are 64 bits wide so that unsigned arguments and the signed one both fit without
  // changing value, as with 0xFFFFFFFF and -3.
  std::vector<std::array<int64_t, 5>> calls;
  HRESULT ReadTile(ULONG p, ULONG a, ULONG b, LONG c, ULONG d, VARIANT* tile) override {
    calls.push_back({p, a, b, c, d});
    // Four elements with lower bound 0. Each call makes a new array that passes to the caller in
    // the variant, so a successful read has to be followed by VariantClear.
    SAFEARRAYBOUND bound{4, 0};
    tile->vt = VT_ARRAY | VT_UI1;
    tile->parray = SafeArrayCreate(VT_UI1, 1, &bound);
    return S_OK;
  }
};

// LoadObject creates readers by class id, as the library registers them at load.
void RegisterTileReader() {
  // The new reader starts with one reference and a successful QueryInterface adds the caller's.
  // Releasing the first one leaves the caller as sole owner, or destroys the reader when the
  // interface is not supported.
  nimbrel::com::RegisterClassCreator(CLSID_GlobeTileReader, [](IUnknown* outer, REFIID iid, void** ppv) -> HRESULT {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* r = new GlobeTileReader();
    const HRESULT hr = r->GetNonDelegatingUnknown()->QueryInterface(iid, ppv);
    r->GetNonDelegatingUnknown()->Release();
    return hr;
  });
}

class TileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterClasses();
    RegisterTileReader();
    // Passing false makes the Ref take over the reference that new created; adding another would
    // leak the reader.
    m_reader = Ref<IGlobeTileReader>(static_cast<IGlobeTileReader*>(new GlobeTileReader()), false);
  }
  Ref<IGlobeTileReader> m_reader;
};

// Before any source is set, a read with valid arguments answers E_FAIL, while a missing output or
// layer pointer answers E_POINTER. Both parameters start as 0xFFFFFFFF, the value that also
// refuses reads.
TEST_F(TileReaderTest, NewReaderReportsUnsetParametersAndRefusesReads) {
  uint32_t p1 = 0, p2 = 0;
  EXPECT_EQ(m_reader->get_Param1(&p1), S_OK);
  EXPECT_EQ(m_reader->get_Param2(&p2), S_OK);
  EXPECT_EQ(p1, 0xFFFFFFFFu);
  EXPECT_EQ(p2, 0xFFFFFFFFu);
  VARIANT tile;
  VariantInit(&tile);
  EXPECT_EQ(m_reader->ReadTile(1, 2, 3, 4, &tile), E_FAIL);
  EXPECT_EQ(m_reader->ReadTile(1, 2, 3, 4, nullptr), E_POINTER);
  EXPECT_EQ(m_reader->get_Param1(nullptr), E_POINTER);
  EXPECT_EQ(m_reader->get_Param2(nullptr), E_POINTER);
  EXPECT_EQ(m_reader->putref_TileSource(nullptr, 1, 2), E_POINTER);
}

TEST_F(TileReaderTest, ReadsGoToTheLayersTileSourceWithParam1) {
  auto* source = new TestTileSource;
  Ref<TestLayer> layer(NewTestLayer(u"tiles"), false);
  layer->state->hasTileProvider = true;
  // This Ref adds its own reference, unlike those built with false. The one from new stays with
  // the test, which keeps calls readable, and is given up on the last line.
  layer->state->tileSource = Ref<IUnknown>(static_cast<IGlobeTileSource*>(source));
  ASSERT_EQ(m_reader->putref_TileSource(static_cast<ILayer*>(layer.get()), 7, 9), S_OK);
  VARIANT tile;
  VariantInit(&tile);
  EXPECT_EQ(m_reader->ReadTile(1, 2, -3, 4, &tile), S_OK);
  ASSERT_EQ(source->calls.size(), 1u);
  // The stored first parameter, 7, is put in front of the caller's four arguments, which keep
  // their order and sign. The second parameter, 9, is not passed on.
  EXPECT_EQ(source->calls[0], (std::array<int64_t, 5>{7, 1, 2, -3, 4}));
  EXPECT_EQ(tile.vt, VT_ARRAY | VT_UI1);
  // Frees the array before the variant is used for another read.
  VariantClear(&tile);

  // param1 = 0xFFFFFFFF refuses reads even with a source.
  EXPECT_EQ(m_reader->putref_TileSource(static_cast<ILayer*>(layer.get()), 0xFFFFFFFF, 9), S_OK);
  EXPECT_EQ(m_reader->ReadTile(1, 2, 3, 4, &tile), E_FAIL);
  source->Release();
}

// An error from the provider is passed on unchanged, as with E_ACCESSDENIED. A missing provider, a
// missing object and an object of the wrong kind are all reported as E_FAIL.
TEST_F(TileReaderTest, SourceLookupFailures) {
  struct Case {
    const char* what;
    bool provider;
    HRESULT providerResult;
    bool object;
    bool objectIsSource;
    HRESULT expected;
  } cases[] = {
      {"layer without a tile source provider", false, S_OK, false, false, E_FAIL},
      {"provider fails", true, E_ACCESSDENIED, false, false, E_ACCESSDENIED},
      {"provider has no object", true, S_OK, false, false, E_FAIL},
      {"object is not a tile source", true, S_OK, true, false, E_FAIL},
  };
  for (const auto& c : cases) {
    Ref<TestLayer> layer(NewTestLayer(u"x"), false);
    layer->state->hasTileProvider = c.provider;
    layer->state->providerResult = c.providerResult;
    // The stored object is a plain layer: it is not null, but the query for a tile source on it
    // fails.
    if (c.object) layer->state->tileSource = Ref<IUnknown>(static_cast<ILayer*>(NewTestLayer(u"o")), false);
    EXPECT_EQ(m_reader->putref_TileSource(static_cast<ILayer*>(layer.get()), 1, 2), c.expected) << c.what;
    uint32_t p1 = 0;
    m_reader->get_Param1(&p1);
    EXPECT_EQ(p1, 1u) << c.what;  // the parameters are stored before the lookup
  }
}

TEST_F(TileReaderTest, IsSupportedFromRelease3) {
  auto support = nimbrel::om::QueryAs<IDocumentVersionSupport>(m_reader.get());
  ASSERT_TRUE(support);
  const struct {
    LONG release;
    VARIANT_BOOL expected;
  } table[] = {{0, VARIANT_FALSE}, {1, VARIANT_FALSE}, {2, VARIANT_FALSE},
               {3, VARIANT_TRUE},  {4, VARIANT_TRUE},  {5, VARIANT_TRUE}};
  for (const auto& row : table) {
    // 7 is neither VARIANT_TRUE nor VARIANT_FALSE, so an output that is not written fails on every
    // row.
    VARIANT_BOOL supported = 7;
    EXPECT_EQ(support->IsSupported(row.release, &supported), S_OK);
    EXPECT_EQ(supported, row.expected) << row.release;
  }
  EXPECT_EQ(support->IsSupported(3, nullptr), E_POINTER);
  LONG release = 9;
  EXPECT_EQ(support->GetDefaultVersion(&release), S_OK);
  EXPECT_EQ(release, 0);
  EXPECT_EQ(support->GetDefaultVersion(nullptr), E_POINTER);
}

// Reads the whole stream from the start whatever its position, and leaves the position at the end;
// a caller that goes on reading must seek first. STATFLAG_NONAME avoids a name string that would
// have to be freed.
std::vector<uint8_t> Bytes(IStream* stream) {
  STATSTG stat{};
  stream->Stat(&stat, STATFLAG_NONAME);
  std::vector<uint8_t> bytes(stat.cbSize.QuadPart);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
  return bytes;
}

Ref<IStream> StreamOf(const std::vector<uint8_t>& bytes) {
  Ref<IStream> s;
  CreateMemoryStream(s.put());
  PlinStreamWrite(s.get(), bytes.data(), static_cast<ULONG>(bytes.size()));
  // Writing leaves the position at the end, so without this seek a Load would find nothing to
  // read.
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

TEST_F(TileReaderTest, PersistedBytesAndVersionsPerRelease) {
  auto persist = nimbrel::om::QueryAs<IPersistStream>(m_reader.get());
  ASSERT_TRUE(persist);
  EXPECT_EQ(persist->IsDirty(), S_OK);
  // A plain stream is the current release: version 1, both parameters, a null layer.
  Ref<IStream> plain;
  CreateMemoryStream(plain.put());
  ASSERT_EQ(persist->Save(plain.get(), TRUE), S_OK);
  // The layout is a 2-byte version followed by two 4-byte parameters, low byte first. With the
  // 16-byte class id appended below, that makes 26 bytes.
  std::vector<uint8_t> expected = {1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  expected.resize(expected.size() + 16, 0);  // the null class id
  EXPECT_EQ(Bytes(plain.get()), expected);

  // Through an object stream of each release: -1 before release 3, then 1.
  const LONG values[] = {300, 310, 320, 330, 350, 370};
  const int16_t versions[] = {-1, -1, -1, 1, 1, 1};
  for (size_t i = 0; i < 6; ++i) {
    Ref<IObjectStream> objects;
    ASSERT_EQ(PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_INPROC_SERVER, IObjectStream::kIID,
                                 objects.put_void()),
              S_OK);
    // The reader learns the release from the stream it is saved to, so the version is set on the
    // object stream before Save.
    objects.As<IDocumentVersion>()->put_DocumentVersion(values[i]);
    Ref<IStream> inner;
    CreateMemoryStream(inner.put());
    objects->putref_Stream(inner.get());
    ASSERT_EQ(persist->Save(objects.get(), TRUE), S_OK);
    const auto bytes = Bytes(inner.get());
    ASSERT_GE(bytes.size(), 2u);
    int16_t v;
    // Only the leading version is compared for the releases; the full layout is checked above on
    // the plain stream.
    std::memcpy(&v, bytes.data(), 2);
    EXPECT_EQ(v, versions[i]) << values[i];
  }
  ULARGE_INTEGER size{};
  EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
  // GetSizeMax is an upper bound, so it may exceed the 26 bytes written but must not fall below
  // them.
  EXPECT_GE(size.QuadPart, expected.size());
  EXPECT_EQ(persist->GetSizeMax(nullptr), E_POINTER);
  EXPECT_EQ(persist->Save(nullptr, TRUE), E_POINTER);
  EXPECT_EQ(persist->Load(nullptr), E_POINTER);
}

TEST_F(TileReaderTest, LoadAcceptsVersionsUpTo1) {
  auto persist = nimbrel::om::QueryAs<IPersistStream>(m_reader.get());
  // Builds the 10 bytes in front of the layer: version at 0, parameters at 2 and 6. Growing the
  // result to 26 bytes adds the layer's class id, where zeros mean a null layer.
  auto header = [](int16_t version, uint32_t p1, uint32_t p2) {
    std::vector<uint8_t> b(10);
    std::memcpy(&b[0], &version, 2), std::memcpy(&b[2], &p1, 4), std::memcpy(&b[6], &p2, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    HRESULT expected;
    // Rows run in order on the same reader, so this column also shows what a failed load leaves
    // behind. Version 2 and the cut-off parameter keep the 8 of the row before, while the two
    // layer failures come after the parameters are stored and leave 4 and 3.
    ULONG param1;  // after the load
  } cases[] = {
      {"version -1, null layer", [&] { auto b = header(-1, 5, 6); b.resize(26, 0); return b; }(), S_FALSE, 5},
      {"version 1, null layer", [&] { auto b = header(1, 8, 9); b.resize(26, 0); return b; }(), S_FALSE, 8},
      {"version 2 refused before anything changes", [&] { auto b = header(2, 1, 1); b.resize(26, 0); return b; }(),
       E_FAIL, 8},
      {"truncated parameter", {1, 0, 3, 0}, STG_E_READFAULT, 8},
      {"truncated layer", header(1, 4, 4), STG_E_READFAULT, 4},
      {"unregistered layer class", [&] { auto b = header(1, 3, 3); b.resize(26, 0x5A); return b; }(),
       REGDB_E_CLASSNOTREG, 3},
  };
  // A null layer loads with S_FALSE, which is a success code: the parameters are valid but there
  // is nothing to read tiles from.
  for (const auto& c : cases) {
    auto stream = StreamOf(c.bytes);
    EXPECT_EQ(persist->Load(stream.get()), c.expected) << c.what;
    uint32_t p1 = 0;
    m_reader->get_Param1(&p1);
    EXPECT_EQ(p1, c.param1) << c.what;
  }
}

TEST_F(TileReaderTest, RoundTripOfARealRasterLayer) {
  if (!std::filesystem::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ScratchFolder dir;
  std::filesystem::copy_file(kEarth, dir / "earth.jpg");
  // A world file beside the picture places it on the globe: pixel size, two rotation terms,
  // negative height, then the centre of the top left pixel. With 0.1 degree pixels that centre
  // lies 0.05 inside the corner, at -179.95 and 89.95.
  std::ofstream(dir / "earth.jgw") << "0.1\n0\n0\n-0.1\n-179.95\n89.95\n";
  Ref<ILayer> raster;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile((dir / "earth.jpg").c_str(), raster.put()), S_OK);
  // A raster layer has no tile source: the layer is kept, the read refused.
  EXPECT_EQ(m_reader->putref_TileSource(raster.get(), 11, 12), E_FAIL);

  Ref<IStream> stream;
  CreateMemoryStream(stream.put());
  // SaveObject puts the reader's class id in front of its data, which shifts the offsets below by
  // 16 compared with calling Save directly.
  ASSERT_EQ(SaveObject(stream.get(), m_reader.get()), S_OK);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<IGlobeTileReader> back;
  // The loaded reader finds no tile source on the raster layer: the load
  // answers that (E_FAIL) and keeps the layer and the parameters.
  EXPECT_EQ(LoadObject(stream.get(), IGlobeTileReader::kIID, back.put_void()), E_FAIL);

  // Its bytes: the parameters, then the raster layer object itself.
  const auto bytes = Bytes(stream.get());
  // The least that makes the reads below valid: 16 bytes of reader class id, 10 of version and
  // parameters, and 16 of layer class id. More than 42 means that the layer has data of its own.
  ASSERT_GT(bytes.size(), 16u + 10u + 16u);
  uint32_t p1, p2;
  std::memcpy(&p1, &bytes[16 + 2], 4), std::memcpy(&p2, &bytes[16 + 6], 4);
  EXPECT_EQ(p1, 11u);
  EXPECT_EQ(p2, 12u);
  CLSID layerClass;
  std::memcpy(&layerClass, &bytes[16 + 10], 16);
  EXPECT_EQ(layerClass, CLSID_RasterLayer);
  // The layer part loads back as a raster layer of the same file.
  auto layerPart = StreamOf(std::vector<uint8_t>(bytes.begin() + 26, bytes.end()));
  Ref<ILayer> again;
  ASSERT_EQ(LoadObject(layerPart.get(), ILayerIdentity::kIID, again.put_void()), S_OK);
  // The path must name the copy in the scratch folder, which shows that the file reference was
  // saved with the layer.
  EXPECT_EQ(nimbrel::om::LayerDataPath(again.get()), dir / "earth.jpg");
}

}  // namespace
