// The layer globe properties and height settings: defaults, values put and
// got back, persistence and cloning, preparing a cache folder, the extent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"
#include "tests/platform/objectmodel/om_test_support.h"

namespace {

using nimbrel::om::Ref;
using omtest::Bstr;

// Asks for the interface that the template argument names, so pointer type and IID cannot drift
// apart. A failure is not fatal and yields an empty Ref.
template <class I>
Ref<I> Create(REFCLSID clsid) {
  Ref<I> p;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, I::kIID, p.put_void()), S_OK);
  return p;
}

// Writes the object to a memory stream and builds a second object from the same bytes, so whatever
// the two share in value has gone through the persisted form.
template <class I>
Ref<I> SaveAndLoad(IUnknown* obj) {
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  EXPECT_EQ(SaveObject(s.get(), obj), S_OK);
  LARGE_INTEGER zero{};
  // Saving leaves the position behind the last byte written; without going back to the start,
  // loading would find nothing to read.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<I> out;
  EXPECT_EQ(LoadObject(s.get(), I::kIID, out.put_void()), S_OK);
  return out;
}

// Takes over the string and frees it, so a caller must not touch the BSTR afterwards. A null BSTR
// counts as an empty string, for which SysStringLen gives 0.
std::u16string Text(BSTR b) {
  std::u16string t(b ? b : u"", SysStringLen(b));
  SysFreeString(b);
  return t;
}

using Props = ILayerOverlaySource;  // the whole chain

// Every value the callers read, as a number, so that one table covers the
// defaults and the values after a round trip.
struct Value {
  const char* name;
  double defaultValue;
  double otherValue;  // a value different from the default
  // What the getter returns before anything was put. The rows with S_FALSE still deliver their
  // default value but report that it was not set.
  HRESULT defaultResult;
  std::function<HRESULT(Props*, double*)> get;
  std::function<HRESULT(Props*, double)> put;
};

// The type of &Props::get_X names the interface that declares the method, so C can be a base of
// Props and is deduced separately. A double holds 32-bit integers and VARIANT_BOOL exactly, so the
// tests may compare with ==; VARIANT_TRUE arrives as -1.
template <class C, class T>
std::function<HRESULT(Props*, double*)> Getter(HRESULT (C::*get)(T*)) {
  return [get](Props* p, double* out) {
    T v{};
    const HRESULT hr = (p->*get)(&v);
    *out = static_cast<double>(v);
    return hr;
  };
}
// Casts the table's double back to the parameter type, so the value in a row must fit that type:
// 150.5 works for a distance but would be cut to 150 for a LONG and then fail the round trip.
template <class C, class T>
std::function<HRESULT(Props*, double)> Putter(HRESULT (C::*put)(T)) {
  return [put](Props* p, double v) { return (p->*put)(static_cast<T>(v)); };
}
// C1 and C2 are deduced apart because a getter and its putter may be declared in different
// interfaces of the chain. T is shared, so a pair whose value types disagree does not compile.
template <class C1, class C2, class T>
Value V(const char* name, double def, double other, HRESULT (C1::*get)(T*), HRESULT (C2::*put)(T),
        HRESULT defHr = S_OK) {
  return Value{name, def, other, defHr, Getter(get), Putter(put)};
}

// The first number in a label is the getter's slot in the method table, as the slot test further
// down uses it for 3, 66 and 80, for example. The labels only serve the failure messages; nothing
// here checks them. A new numeric property needs just one row to be covered by both the defaults
// test and the round trip.
std::vector<Value> Values() {
  constexpr double T = -1;  // VARIANT_TRUE
  return {
      V("data type 3/4", -1, 4, &Props::get_DataType, &Props::put_DataType),
      V("held state 11/12", 0, 9, &Props::get_HeldState, &Props::put_HeldState),
      V("removal mode 15/16", 0, 2, &Props::get_RemovalMode, &Props::put_RemovalMode),
      V("texture format 2 17/18", 0, T, &Props::get_TextureFormat2, &Props::put_TextureFormat2),
      V("elevation format 6 19/20", 0, T, &Props::get_ElevationFormat6, &Props::put_ElevationFormat6),
      V("cache fully 23/24", 0, T, &Props::get_CacheFully, &Props::put_CacheFully),
      V("fully cached 25/26", 0, T, &Props::get_FullyCached, &Props::put_FullyCached),
      V("valid without data 29/28", 0, T, &Props::get_ValidWithoutData, &Props::put_ValidWithoutData),
      V("near distance 39/40", 0, 150.5, &Props::get_NearDistance, &Props::put_NearDistance),
      V("far distance 41/42", 0, 9e6, &Props::get_FarDistance, &Props::put_FarDistance),
      V("drawing priority 45/46", 0, 77, &Props::get_DrawingPriority, &Props::put_DrawingPriority),
      V("texture mode 49/50", 0, T, &Props::get_TextureMode, &Props::put_TextureMode),
      V("resolution 51/52", 0, -12.25, &Props::get_Resolution, &Props::put_Resolution),
      V("vertex limit 53/54", 2048, 500, &Props::get_MaxVertexCount, &Props::put_MaxVertexCount),
      V("draped 56/55", 0, T, &Props::get_Draped, &Props::put_Draped),
      V("vector cache serves any 60/59", 0, T, &Props::get_VectorCacheServesAnyType,
        &Props::put_VectorCacheServesAnyType),
      V("no cache update 63/72", 0, T, &Props::get_NoCacheUpdate, &Props::put_NoCacheUpdate),
      V("max level 66/67", -1, 14, &Props::get_MaxLevel, &Props::put_MaxLevel),
      V("refreshes parent 69/68", 0, T, &Props::get_RefreshesParent, &Props::put_RefreshesParent),
      V("combines members 71/70", 0, T, &Props::get_CombinesMembers, &Props::put_CombinesMembers),
      V("tile size 75/76", 0, 512, &Props::get_TileSize, &Props::put_TileSize),
      V("source max level 80/79", -1, 6, &Props::get_SourceMaxLevel, &Props::put_SourceMaxLevel),
      V("rasterize group 86/85", 0, T, &Props::get_RasterizeGroup, &Props::put_RasterizeGroup),
      V("exclude 88/87", 0, T, &Props::get_ExcludeFromGlobe, &Props::put_ExcludeFromGlobe),
      V("cache flag 94/93", 1, 0, &Props::get_CacheFlag, &Props::put_CacheFlag, S_FALSE),
      V("keep cache 96/97", T, 0, &Props::get_KeepCache, &Props::put_KeepCache),
      V("compression mode 109/108", 3, 4, &Props::get_TextureCompressionMode, &Props::put_TextureCompressionMode,
        S_FALSE),
      V("rasterize collection 119/118", 0, T, &Props::get_RasterizeCollection, &Props::put_RasterizeCollection),
      V("request flag 133/136", 0, T, &Props::get_RequestFlag, &Props::put_RequestFlag),
      V("show labels 135/134", 0, T, &Props::get_ShowLabels, &Props::put_ShowLabels),
      V("fresh tree 153/152", 0, T, &Props::get_FreshTree, &Props::put_FreshTree),
  };
}

double Other(const Value& v) { return v.otherValue; }

// Gives each test a new properties object, so the defaults test sees nothing that another test has
// put.
class GlobePropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    omtest::Register();
    props_ = Create<Props>(CLSID_LayerGlobeProperties);
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests may use
    // props_ without checking it.
    ASSERT_TRUE(props_);
  }
  Ref<Props> props_;
};

TEST_F(GlobePropertiesTest, DefaultsAreThoseCallersRelyOn) {
  for (const Value& v : Values()) {
    double got = 12345;
    EXPECT_EQ(v.get(props_.get(), &got), v.defaultResult) << v.name;
    EXPECT_EQ(got, v.defaultValue) << v.name;
  }
  VARIANT_BOOL on = VARIANT_TRUE;
  SHORT quality = 0;
  ASSERT_EQ(props_->get_LossyCompression(&on, &quality), S_OK);
  EXPECT_EQ(on, VARIANT_FALSE);
  // The quality is reported even while lossy compression is off.
  EXPECT_EQ(quality, 75);
  BSTR text = nullptr;
  ASSERT_EQ(props_->get_CacheFolder(&text), S_OK);
  EXPECT_EQ(Text(text), u"");
  ASSERT_EQ(props_->get_CacheId(&text), S_OK);
  EXPECT_EQ(Text(text), u"");
  Ref<ILayerHeightProperties> heights;
  // No height properties exist until some are put: the getter does not create them on demand but
  // answers S_FALSE with an empty pointer.
  EXPECT_EQ(props_->get_HeightProperties(heights.put()), S_FALSE);
  EXPECT_FALSE(heights);
  LONG from = 0, to = 0;
  ASSERT_EQ(props_->get_CachedLevels(&from, &to), S_OK);
  // Level 0 is a real level, so -1 at both ends is what tells an unset range from one that starts
  // at 0.
  EXPECT_EQ(from, -1);
  EXPECT_EQ(to, -1);
  VARIANT overlay;
  // The VARIANT is passed in uninitialised, so the getter has to fill it from scratch and must not
  // clear or read what it finds there.
  ASSERT_EQ(props_->get_OverlayParameters(&overlay), S_OK);
  EXPECT_EQ(overlay.vt, VT_EMPTY);
  Ref<IEnvelope> extent;
  EXPECT_EQ(props_->get_LayerExtent(nullptr, extent.put()), S_FALSE);
  Ref<ILayerCacheLifetime> lifetime = props_.As<ILayerCacheLifetime>();
  ASSERT_TRUE(lifetime);
  lifetime->get_DeleteOnRemove(&on);
  EXPECT_EQ(on, VARIANT_FALSE);
  // Every interface of the chain is the same object.
  for (const IID& iid : {ILayerGlobeProperties::kIID, ILayerCacheSettings::kIID, ILayerRasterizeSetting::kIID,
                         ILayerOverlaySource::kIID}) {
    Ref<IUnknown> p;
    ASSERT_EQ(props_->QueryInterface(iid, p.put_void()), S_OK);
    // This asks for the same address, which is more than the same COM identity: one method table
    // serves the whole chain, and the slot test further down relies on that.
    EXPECT_EQ(static_cast<void*>(p.get()), static_cast<void*>(props_.get()));
  }
}

// Puts a value other than the default everywhere, then makes one copy through a stream and one
// through IClone and runs the same checks on both. A field left out of either route would come
// back as its default, such as 2048 instead of 500 for the vertex limit, and be noticed.
TEST_F(GlobePropertiesTest, ValuesSurvivePersistenceAndCloning) {
  const auto values = Values();
  for (const Value& v : values) ASSERT_EQ(v.put(props_.get(), Other(v)), S_OK) << v.name;
  // These calls take two values, a string or an object and so do not fit the numeric table. A
  // property added here also needs its own check in the loop below.
  props_->put_LossyCompression(VARIANT_TRUE, 40);
  props_->put_CacheFolder(Bstr(u"/data/caches/roads"));
  props_->put_CacheId(Bstr(u"roads-1"));
  props_->put_CachedLevels(2, 9);
  Ref<ILayerCacheLifetime> lifetime = props_.As<ILayerCacheLifetime>();
  lifetime->put_DeleteOnRefresh(VARIANT_TRUE);
  lifetime->put_CacheName(Bstr(u"collection"));
  auto heights = Create<ILayerHeightProperties>(CLSID_LayerHeightProperties);
  heights->put_HeightMode(1);
  heights->put_ConstantHeight(125.5);
  heights->put_HeightFactor(2.5);
  props_->putref_HeightProperties(heights.get());
  auto extent = Create<IEnvelope>(CLSID_Envelope);
  extent->PutCoords(-10, -5, 20, 15);
  props_->put_LayerExtent(extent.get());
  VARIANT overlay;
  VariantInit(&overlay);
  overlay.vt = VT_ARRAY | VT_UI1;
  overlay.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  // Marking the last of the four bytes shows later that the array was copied to its full length.
  static_cast<BYTE*>(overlay.parray->pvData)[3] = 0xAB;
  props_->put_OverlayParameters(&overlay);
  // The array is freed before the object is saved or cloned, so the properties must have taken a
  // copy of their own in put_OverlayParameters.
  VariantClear(&overlay);

  Ref<Props> loaded = SaveAndLoad<Props>(props_.get());
  Ref<IClone> cloneSource = props_.As<IClone>(), cloned;
  ASSERT_EQ(cloneSource->Clone(cloned.put()), S_OK);
  // The Ref made by As may be gone before the loop body runs; the raw pointer stays good because
  // cloned still holds the object.
  for (Props* copy : {loaded.get(), cloned.As<Props>().get()}) {
    ASSERT_NE(copy, nullptr);
    for (const Value& v : values) {
      double got = 0;
      EXPECT_EQ(v.get(copy, &got), S_OK) << v.name;  // 94 and 109 were put: S_OK now
      EXPECT_EQ(got, Other(v)) << v.name;
    }
    VARIANT_BOOL on = 0;
    SHORT quality = 0;
    copy->get_LossyCompression(&on, &quality);
    EXPECT_EQ(on, VARIANT_TRUE);
    EXPECT_EQ(quality, 40);
    BSTR text = nullptr;
    copy->get_CacheFolder(&text);
    EXPECT_EQ(Text(text), u"/data/caches/roads");
    copy->get_CacheId(&text);
    EXPECT_EQ(Text(text), u"roads-1");
    LONG from = 0, to = 0;
    copy->get_CachedLevels(&from, &to);
    EXPECT_EQ(from, 2);
    EXPECT_EQ(to, 9);
    Ref<ILayerCacheLifetime> l = nimbrel::om::QueryAs<ILayerCacheLifetime>(copy);
    l->get_DeleteOnRefresh(&on);
    EXPECT_EQ(on, VARIANT_TRUE);
    l->get_CacheName(&text);
    EXPECT_EQ(Text(text), u"collection");
    Ref<ILayerHeightProperties> h;
    ASSERT_EQ(copy->get_HeightProperties(h.put()), S_OK);
    EXPECT_NE(h.get(), heights.get());  // a copy of its own
    LONG mode = 0;
    double factor = 0, constant = 0;
    h->get_HeightMode(&mode);
    h->get_HeightFactor(&factor);
    Ref<IHeightValues> hv;
    h->get_HeightValues(hv.put());
    // The constant height put above is read back as element 0 of the height values.
    hv->get_Element(0, &constant);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(factor, 2.5);
    EXPECT_EQ(constant, 125.5);
    Ref<IEnvelope> e;
    ASSERT_EQ(copy->get_LayerExtent(nullptr, e.put()), S_OK);
    double xmin = 0, ymax = 0;
    e->get_XMin(&xmin);
    e->get_YMax(&ymax);
    EXPECT_EQ(xmin, -10);
    EXPECT_EQ(ymax, 15);
    VARIANT o;
    ASSERT_EQ(copy->get_OverlayParameters(&o), S_OK);
    ASSERT_EQ(o.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(o.parray->rgsabound[0].cElements, 4u);
    EXPECT_EQ(static_cast<BYTE*>(o.parray->pvData)[3], 0xAB);
    // The caller owns the VARIANT and frees its array here, so the getter must hand out a copy and
    // not the array the object keeps.
    VariantClear(&o);
  }
}

// A form that is cut short must fail as a whole and leave the out pointer empty; the loader may
// not fill the lost part with defaults. Shorter forms are acceptable only when their version says
// so, which the next test covers.
TEST_F(GlobePropertiesTest, DamagedPersistedFormIsRefused) {
  props_->put_CacheFolder(Bstr(u"/x"));
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(s.get(), props_.get()), S_OK);
  std::vector<uint8_t> bytes;
  nimbrel::com::GetMemoryStreamBytes(s.get(), bytes);
  // The version is stored at offset 16, so the cut at 16 ends just before it. The last cut drops a
  // single byte, which must be enough for a refusal.
  for (size_t cut : {size_t{0}, size_t{16}, size_t{17}, size_t{40}, bytes.size() / 2, bytes.size() - 1}) {
    Ref<IStream> in(nimbrel::com::CreateMemoryStream(bytes.data(), cut), false);
    Ref<Props> out;
    // The code is left open because the reading stops at a different place for each cut.
    EXPECT_TRUE(FAILED(LoadObject(in.get(), Props::kIID, out.put_void()))) << cut;
    EXPECT_FALSE(out);
  }
  bytes[16] = 4;  // a newer version
  Ref<IStream> in(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size()), false);
  Ref<Props> out;
  // The bytes are complete apart from the changed version, so it is the version alone that causes
  // the refusal.
  EXPECT_EQ(LoadObject(in.get(), Props::kIID, out.put_void()), E_FAIL);
}

// Checks a full round trip of the drawing settings, then derives the two older forms from the same
// bytes by lowering the version and cutting off what that version did not have. This works only
// while later versions append their fields at the end, and a new version with more fields must be
// added to the cuts.
TEST_F(GlobePropertiesTest, DrawingSettingsPersistAndVersionOneStreamsStillLoad) {
  props_->put_ResolutionUnits(0.25);
  props_->put_MinimumPageSize(512);
  props_->put_PageValue(512);
  props_->put_ReferenceValue(3.5);
  props_->put_FallbackReferenceValue(2.0);
  props_->put_SurfaceKind(2);
  props_->put_ZFactor(0.5);
  props_->put_DrawingMode(-1);
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(s.get(), props_.get()), S_OK);
  std::vector<uint8_t> bytes;
  nimbrel::com::GetMemoryStreamBytes(s.get(), bytes);
  Ref<IStream> in(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size()), false);
  Ref<Props> out;
  ASSERT_EQ(LoadObject(in.get(), Props::kIID, out.put_void()), S_OK);
  double d = 0;
  LONG l = 0;
  out->get_ResolutionUnits(&d);
  EXPECT_EQ(d, 0.25);
  out->get_MinimumPageSize(&l);
  EXPECT_EQ(l, 512);
  out->get_PageValue(&l);
  EXPECT_EQ(l, 512);
  out->get_ReferenceValue(&d);
  EXPECT_EQ(d, 3.5);
  out->get_FallbackReferenceValue(&d);
  EXPECT_EQ(d, 2.0);
  out->get_SurfaceKind(&l);
  EXPECT_EQ(l, 2);
  out->get_ZFactor(&d);
  EXPECT_EQ(d, 0.5);
  out->get_DrawingMode(&l);
  EXPECT_EQ(l, -1);
  // Version 3 appends the feature levels: level, 6 x 4 face extents and the
  // textured feature ids (none here).
  constexpr size_t kFeatureLevelBytes = 4 + 6 * 4 * 8 + 4;
  // The same stream as version 2 (without them), then version 1 (without
  // the drawing settings either): defaults.
  std::vector<uint8_t> two = bytes;
  // The version has to go down together with the cut: under version 3 the loader would expect the
  // tail and refuse the stream. The tail is 4 + 6 * 4 * 8 + 4 = 200 bytes.
  two[16] = 2;
  two.resize(two.size() - kFeatureLevelBytes);
  Ref<IStream> second(nimbrel::com::CreateMemoryStream(two.data(), two.size()), false);
  Ref<Props> fromTwo;
  ASSERT_EQ(LoadObject(second.get(), Props::kIID, fromTwo.put_void()), S_OK);
  fromTwo->get_ZFactor(&d);
  // Version 2 still holds the drawing settings, so the value put above survives and is not the
  // default of 1.0.
  EXPECT_EQ(d, 0.5);
  // The cut for version 2 was made on a copy, so bytes is still the whole version 3 form here.
  bytes[16] = 1;
  // Takes off the 200 bytes of the feature levels and 48 of the drawing settings: four LONGs (page
  // size, page value, surface kind, drawing mode) and four doubles (resolution units, both
  // reference values, z factor).
  bytes.resize(bytes.size() - kFeatureLevelBytes - 4 * 4 - 4 * 8);
  Ref<IStream> old(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size()), false);
  Ref<Props> older;
  ASSERT_EQ(LoadObject(old.get(), Props::kIID, older.put_void()), S_OK);
  older->get_ReferenceValue(&d);
  // The defaults differ from the 3.5, 0.5 and 512 put above, so nothing of the cut part can have
  // been read.
  EXPECT_EQ(d, -1.0);
  older->get_ZFactor(&d);
  EXPECT_EQ(d, 1.0);
  older->get_MinimumPageSize(&l);
  EXPECT_EQ(l, 0);
}

TEST_F(GlobePropertiesTest, PrepareMakesTheDefaultCacheFolderOfTheLayer) {
  const std::filesystem::path base = std::filesystem::path(testing::TempDir()) / "om_values_cache";
  // Folders left by an earlier run that broke off would let the is_directory checks pass without
  // Prepare doing anything.
  std::filesystem::remove_all(base);
  const char* old = std::getenv("NIMBREL_CACHE_DIR");
  // setenv may invalidate the pointer that getenv returned, so the text is copied first. After
  // this, old only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  // Prepare derives the default folder from this variable, so it must be set before the first
  // call.
  setenv("NIMBREL_CACHE_DIR", base.string().c_str(), 1);

  auto layer = Create<ILayer>(CLSID_GroupLayer);
  layer->put_Name(Bstr(u"Roads (2024) v1.2"));
  ASSERT_EQ(props_->Prepare(nullptr, layer.get(), VARIANT_FALSE), S_OK);
  BSTR folder = nullptr;
  props_->get_CacheFolder(&folder);
  const std::u16string path = Text(folder);
  // The folder is the base, then GlobeCache, then the layer's name made fit for a path. In "Roads
  // (2024) v1.2" the space and the opening bracket give two underscores, the closing bracket and
  // the space two more, and the dot one.
  EXPECT_EQ(path, nimbrel::win::Utf8ToUtf16((base / "GlobeCache").string()) + u"/Roads__2024__v1_2");
  EXPECT_TRUE(std::filesystem::is_directory(nimbrel::win::Utf16ToUtf8(path)));

  // A folder already set is kept (and made when missing).
  const std::string own = (base / "own" / "place").string();
  // Neither "own" nor "place" exists yet, so Prepare has to make the parent folder too.
  props_->put_CacheFolder(Bstr(nimbrel::win::Utf8ToUtf16(own).c_str()));
  ASSERT_EQ(props_->Prepare(nullptr, layer.get(), VARIANT_TRUE), S_OK);
  props_->get_CacheFolder(&folder);
  EXPECT_EQ(Text(folder), nimbrel::win::Utf8ToUtf16(own));
  EXPECT_TRUE(std::filesystem::is_directory(own));

  // No layer and no folder: nothing to prepare.
  auto bare = Create<Props>(CLSID_LayerGlobeProperties);
  // Having nothing to do counts as success, and no folder is made up for the object.
  EXPECT_EQ(bare->Prepare(nullptr, nullptr, VARIANT_FALSE), S_OK);
  bare->get_CacheFolder(&folder);
  EXPECT_EQ(Text(folder), u"");

  // A variable that was not set is removed again, because setting it to an empty text would be a
  // different state for later tests in this process.
  if (old) setenv("NIMBREL_CACHE_DIR", saved.c_str(), 1); else unsetenv("NIMBREL_CACHE_DIR");
  std::filesystem::remove_all(base);
}

TEST(SanitizeCacheName, ReplacesTheSeparatorsAndPunctuation) {
  // Each of the eight characters is replaced by one underscore of its own, so the name keeps its
  // length and runs are not merged.
  EXPECT_EQ(nimbrel::om::SanitizeCacheName(u"a b(c)d-e.f/g:h\\i"), u"a_b_c_d_e_f_g_h_i");
  // Letters outside ASCII, digits and underscores pass unchanged.
  EXPECT_EQ(nimbrel::om::SanitizeCacheName(u"Höhe_1"), u"Höhe_1");
}

TEST_F(GlobePropertiesTest, CacheLevelFollowsTheStoredExtent) {
  struct Case {
    double side;  // degrees
    LONG level;
  };
  // The rows fit a grid that starts at 720 degrees and halves per level, taking the first level
  // whose cell is no wider than the extent. 720 / 8 = 90 gives level 3. For 1 degree, level 9 is
  // still 1.41 wide and level 10 is 0.70. For 1e-9 the halving would go on to about 40, so the 20
  // shows the upper limit.
  for (const Case& c : {Case{720, 0}, Case{90, 3}, Case{1, 10}, Case{1e-9, 20}}) {
    auto extent = Create<IEnvelope>(CLSID_Envelope);
    extent->PutCoords(0, 0, c.side, c.side / 2);
    // The same object gets a new extent in each round, so the level must be worked out anew and
    // not be kept from the first call.
    props_->put_LayerExtent(extent.get());
    // The checked values start out different from what is expected, so an output the call leaves
    // untouched is noticed.
    LONG first = -1, level = -1, tile = 0, limit = 0, reserved = -1;
    ASSERT_EQ(props_->ComputeCacheLevel(&first, &level, &tile, &limit, &reserved), S_OK);
    EXPECT_EQ(level, c.level) << c.side;
    EXPECT_EQ(first, 0);
    EXPECT_EQ(tile, 256);
    EXPECT_EQ(limit, 2048);
  }
  // Null removes the stored extent, and the level then falls back to a fixed 10.
  props_->put_LayerExtent(nullptr);
  LONG level = -1;
  // Only the level pointer is required. The other outputs may be null, while a null level is
  // refused with E_POINTER.
  ASSERT_EQ(props_->ComputeCacheLevel(nullptr, &level, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(level, 10);
  EXPECT_EQ(props_->ComputeCacheLevel(nullptr, nullptr, nullptr, nullptr, nullptr), E_POINTER);
}

// Between Begin and End the getter and the saved form both show the deletion setting as off, and
// End brings back the value that was put. The calls must be paired, or the object would go on
// reporting the setting as off.
TEST_F(GlobePropertiesTest, LayerFileSaveBracketHidesTheDeletionSettings) {
  Ref<ILayerCacheLifetime> lifetime = props_.As<ILayerCacheLifetime>();
  lifetime->put_DeleteOnRemove(VARIANT_TRUE);
  lifetime->BeginLayerFileSave();
  VARIANT_BOOL on = VARIANT_TRUE;
  lifetime->get_DeleteOnRemove(&on);
  EXPECT_EQ(on, VARIANT_FALSE);
  // The loaded object was never inside a bracket itself, so the FALSE it reports must come from
  // the stream.
  Ref<ILayerCacheLifetime> inFile = SaveAndLoad<ILayerCacheLifetime>(props_.get());
  inFile->get_DeleteOnRemove(&on);
  EXPECT_EQ(on, VARIANT_FALSE);
  lifetime->EndLayerFileSave();
  lifetime->get_DeleteOnRemove(&on);
  EXPECT_EQ(on, VARIANT_TRUE);
}

// The getter hands back the very layer that was put, so changes to that layer are seen through the
// link. After loading, the link is unset and has to be put again by whoever needs it.
TEST_F(GlobePropertiesTest, LinksBetweenLayersAreReferencesNotCopies) {
  auto surface = Create<ILayer>(CLSID_GroupLayer);
  Ref<IUnknown> got;
  EXPECT_EQ(props_->get_BaseSurface(got.put()), S_FALSE);
  props_->putref_BaseSurface(surface.get());
  ASSERT_EQ(props_->get_BaseSurface(got.put()), S_OK);
  EXPECT_EQ(got.get(), static_cast<IUnknown*>(surface.get()));
  Ref<Props> loaded = SaveAndLoad<Props>(props_.get());
  EXPECT_EQ(loaded->get_BaseSurface(got.put()), S_FALSE);  // not part of the persisted form
}

TEST(HeightProperties, DefaultsPersistenceAndValues) {
  omtest::Register();
  auto h = Create<ILayerHeightProperties>(CLSID_LayerHeightProperties);
  // The variables start away from the expected defaults, such as -1 for a mode of 0 and 0 for a
  // factor of 1.0, so a getter that writes nothing does not pass.
  LONG mode = -1, fmode = -1;
  double base = -1, factor = 0, constant = -1;
  VARIANT_BOOL z = VARIANT_TRUE, useZ = VARIANT_TRUE;
  h->get_HeightMode(&mode);
  h->get_FeatureHeightMode(&fmode);
  h->get_BaseHeight(&base);
  h->get_HeightFactor(&factor);
  h->get_FeatureZAware(&z);
  h->get_UseFeatureZ(&useZ);
  Ref<IHeightValues> values;
  ASSERT_EQ(h->get_HeightValues(values.put()), S_OK);
  // The collection starts with one element, the constant height, so index 0 is valid on a new
  // object and index 1 is the first one refused.
  ASSERT_EQ(values->get_Element(0, &constant), S_OK);
  EXPECT_EQ(values->get_Element(1, &constant), E_INVALIDARG);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(fmode, 0);
  EXPECT_EQ(base, 0);
  EXPECT_EQ(factor, 1.0);
  EXPECT_EQ(constant, 0);
  EXPECT_EQ(z, VARIANT_FALSE);
  EXPECT_EQ(useZ, VARIANT_FALSE);
  Ref<IUnknown> surface;
  EXPECT_EQ(h->get_SurfaceLayer(surface.put()), S_FALSE);

  auto layer = Create<ILayer>(CLSID_GroupLayer);
  layer->put_Name(Bstr(u"terrain"));
  h->put_HeightMode(2);
  h->putref_SurfaceLayer(layer.get());
  h->put_BaseHeight(-3.5);
  h->put_UseFeatureZ(VARIANT_TRUE);
  h->put_FeatureHeightMode(4);
  // The collection got from the object is its live one and not a snapshot: the value added here is
  // saved with h, and the loaded copy counts 2, the initial element and this one.
  values->Add(9.0);
  Ref<ILayerHeightProperties> copy = SaveAndLoad<ILayerHeightProperties>(h.get());
  ASSERT_TRUE(copy);
  copy->get_HeightMode(&mode);
  copy->get_BaseHeight(&base);
  copy->get_UseFeatureZ(&useZ);
  copy->get_FeatureHeightMode(&fmode);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(base, -3.5);
  EXPECT_EQ(useZ, VARIANT_TRUE);
  EXPECT_EQ(fmode, 4);
  Ref<IHeightValues> copied;
  copy->get_HeightValues(copied.put());
  LONG n = 0;
  copied->get_Count(&n);
  EXPECT_EQ(n, 2);
  // Unlike the base surface of the globe properties, the surface layer is written into the stream.
  // The copy gets a layer of its own, recognised by its name.
  ASSERT_EQ(copy->get_SurfaceLayer(surface.put()), S_OK);
  BSTR name = nullptr;
  nimbrel::om::QueryAs<ILayer>(surface.get())->get_Name(&name);
  EXPECT_EQ(Text(name), u"terrain");
}

// Callers reach the operations by slot number: a miscounted placeholder
// would send them elsewhere. Each getter is called through its slot.
TEST_F(GlobePropertiesTest, SlotsLandWhereCallersCallThem) {
  using GetLong = HRESULT (*)(void*, LONG*);
  using GetBool = HRESULT (*)(void*, VARIANT_BOOL*);
  // The three numbers 4, 17 and 8 differ from one another, so a getter that sits in a neighbour's
  // slot gives the wrong value.
  props_->put_DataType(4);
  props_->put_MaxLevel(17);
  props_->put_SourceMaxLevel(8);
  props_->put_RasterizeGroup(VARIANT_TRUE);
  props_->put_ExcludeFromGlobe(VARIANT_TRUE);
  props_->put_RasterizeCollection(VARIANT_TRUE);
  props_->put_FreshTree(VARIANT_TRUE);
  props_->put_Draped(VARIANT_TRUE);
  // A COM object begins with the address of its method table. Slots 0 to 2 belong to IUnknown, so
  // slot 3 is the first of the properties' own.
  void** table = *reinterpret_cast<void***>(props_.get());
  struct LongSlot {
    int slot;
    LONG value;
  };
  for (const LongSlot& c : {LongSlot{3, 4}, LongSlot{66, 17}, LongSlot{80, 8}}) {
    LONG v = 0;
    // Called as a plain function, the method needs the object as an explicit first argument.
    ASSERT_EQ(reinterpret_cast<GetLong>(table[c.slot])(props_.get(), &v), S_OK) << c.slot;
    EXPECT_EQ(v, c.value) << c.slot;
  }
  // These flags are FALSE by default and were put to TRUE above, so landing on the getter of an
  // untouched flag shows as a wrong value.
  for (int slot : {56, 86, 88, 119, 153}) {
    VARIANT_BOOL v = 0;
    ASSERT_EQ(reinterpret_cast<GetBool>(table[slot])(props_.get(), &v), S_OK) << slot;
    EXPECT_EQ(v, VARIANT_TRUE) << slot;
  }
  auto h = Create<ILayerHeightProperties>(CLSID_LayerHeightProperties);
  h->put_HeightFactor(3.0);
  using GetDouble = HRESULT (*)(void*, double*);
  double factor = 0;
  void** ht = *reinterpret_cast<void***>(h.get());
  // Slot 14 must be the height factor; 3.0 was chosen apart from the default of 1.0.
  ASSERT_EQ(reinterpret_cast<GetDouble>(ht[14])(h.get(), &factor), S_OK);
  EXPECT_EQ(factor, 3.0);
}

}  // namespace

namespace {

// The feature levels are reached through an interface outside the chain but are saved with the
// same object. They are the last part of the stream, with the ids at the very end, which the cut
// at the bottom of this test makes use of.
TEST_F(GlobePropertiesTest, FeatureLevelsTravelWithThePersistedProperties) {
  auto levels = nimbrel::om::QueryAs<ILayerFeatureLevels>(props_.get());
  ASSERT_TRUE(levels);
  levels->put_FeatureLevel(7);
  levels->put_FaceExtent(3, 0.25, 0.5, 0.125, 0.75);
  // The -1 in the middle is an ordinary entry that must keep its place; it does not end the list,
  // whose length is passed as a count.
  const LONG ids[] = {4, -1, 99};
  levels->put_TexturedFeatures(3, ids);
  levels->put_OverflowLevel(9);  // not persisted
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(s.get(), props_.get()), S_OK);
  std::vector<uint8_t> bytes;
  nimbrel::com::GetMemoryStreamBytes(s.get(), bytes);
  Ref<IStream> in(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size()), false);
  Ref<Props> out;
  ASSERT_EQ(LoadObject(in.get(), Props::kIID, out.put_void()), S_OK);
  auto back = nimbrel::om::QueryAs<ILayerFeatureLevels>(out.get());
  ASSERT_TRUE(back);
  LONG v = 0;
  back->get_FeatureLevel(&v);
  EXPECT_EQ(v, 7);
  back->get_OverflowLevel(&v);
  // The loaded object reports its default and not the 9 put before saving.
  EXPECT_EQ(v, -1);
  double e[4] = {};
  back->get_FaceExtent(3, &e[0], &e[1], &e[2], &e[3]);
  EXPECT_EQ(std::vector<double>(e, e + 4), (std::vector<double>{0.25, 0.5, 0.125, 0.75}));
  back->get_FaceExtent(0, &e[0], &e[1], &e[2], &e[3]);
  // The first two values are the lower and upper bound of one axis, so an upper bound below the
  // lower one marks a face as empty. Code that uses a face extent has to test for this first.
  EXPECT_LT(e[1], e[0]);  // a face without features
  back->get_TexturedFeatureCount(&v);
  ASSERT_EQ(v, 3);
  back->get_TexturedFeature(1, &v);
  EXPECT_EQ(v, -1);
  // A count of ids the stream does not hold is refused.
  bytes.resize(bytes.size() - 4);
  Ref<IStream> cut(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size()), false);
  Ref<Props> none;
  EXPECT_TRUE(FAILED(LoadObject(cut.get(), Props::kIID, none.put_void())));
}

}  // namespace

