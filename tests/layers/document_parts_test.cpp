// The object model classes documents are made of: the document camera, the
// default symbols, the animation and the document information.
#include "LayersTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/DefaultSymbols.h"
#include "platform/objectmodel/DocumentInfo.h"
#include "platform/objectmodel/GlobeAnimation.h"
#include "platform/objectmodel/Viewer.h"

using namespace layers_test;
using nimbrel::om::QueryAs;

namespace {

// Saves the objects a document is made of to a memory stream, loads them back and compares their
// values. SavedCopy writes an object with its class id in front and rewinds, so LoadObject can
// create the object again from the stream alone. Truncated cuts such a copy short to show what a
// damaged stream does. The document information is tested through its properties only, without
// being saved.
template <class I>
Ref<I> Create(REFCLSID clsid, REFIID iid = I::kIID) {
  Ref<I> p;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, p.put_void()), S_OK);
  return p;
}

// The stream comes back at its start, ready to load. Without the seek a load would begin at the
// end and find nothing.
Ref<IStream> SavedCopy(IUnknown* object) {
  Ref<IStream> s;
  CreateMemoryStream(s.put());
  EXPECT_EQ(SaveObject(s.get(), object), S_OK);
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

// The stream cut to n bytes.
Ref<IStream> Truncated(IStream* whole, ULONG n) {
  // Reads from the start whatever the position of the given stream, and moves that position. Only
  // the bytes really read are copied, so an n beyond the end gives a plain full copy.
  std::vector<uint8_t> bytes(n);
  LARGE_INTEGER zero{};
  whole->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  whole->Read(bytes.data(), n, &read);
  Ref<IStream> s;
  CreateMemoryStream(s.put());
  PlinStreamWrite(s.get(), bytes.data(), read);
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  return s;
}

class DocumentPartsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterClasses(); }
};

// The place is set and read through IGlobeCamera and compared exactly, so neither the camera's
// conversion nor the stored form may lose precision for these values.
TEST_F(DocumentPartsTest, DocumentCameraKeepsItsPlaceThroughPersistence) {
  auto camera = Create<IUnknown>(CLSID_DocumentCamera, IID_DocumentCamera);
  ASSERT_TRUE(camera);
  auto globe = QueryAs<IGlobeCamera>(camera.get());
  ASSERT_TRUE(globe);
  globe->SetObserverLatLonAlt(45, 10, 9000);
  auto saved = SavedCopy(camera.get());
  Ref<IGlobeCamera> back;
  ASSERT_EQ(LoadObject(saved.get(), IGlobeCamera::kIID, back.put_void()), S_OK);
  double lat = 0, lon = 0, alt = 0;
  back->GetObserverLatLonAlt(&lat, &lon, &alt);
  EXPECT_EQ(lat, 45);
  EXPECT_EQ(lon, 10);
  EXPECT_EQ(alt, 9000);
  // A cut camera gives the read's error and stays as it was.
  STATSTG stat{};
  saved->Stat(&stat, STATFLAG_NONAME);
  // The class id takes 16 bytes. A length of 0 fails on the class id itself, 17 and 18 leave one
  // or two bytes of the camera's state, and the last length lacks only the final byte.
  for (ULONG n : {0u, 17u, 18u, static_cast<ULONG>(stat.cbSize.QuadPart) - 1}) {
    Ref<IUnknown> none;
    EXPECT_TRUE(FAILED(LoadObject(Truncated(saved.get(), n).get(), IID_IUnknown, none.put_void()))) << n;
    // A failed load must not hand out a half-read object.
    EXPECT_FALSE(none) << n;
  }
}

TEST_F(DocumentPartsTest, DefaultSymbolsPersistTheirDefaults) {
  auto defaults = Create<ISymbolDefaults>(CLSID_SymbolDefaults);
  ASSERT_TRUE(defaults);
  LONG value = 0;
  EXPECT_EQ(defaults->get_DefaultsValue(&value), S_OK);
  EXPECT_EQ(value, 1);
  // Each symbol is loaded through the interface its table entry names, so an entry whose class
  // lacks that interface fails here.
  for (const auto& symbol : nimbrel::om::kDefaultSymbolClasses) {
    auto object = Create<IUnknown>(symbol.clsid, symbol.iid);
    ASSERT_TRUE(object);
    auto saved = SavedCopy(object.get());
    Ref<IUnknown> back;
    EXPECT_EQ(LoadObject(saved.get(), symbol.iid, back.put_void()), S_OK);
    EXPECT_TRUE(back);
  }
}

// Sets a different value in each field so that two fields swapped in saving or loading would show.
// Then it loads a cut copy into the animation that was already loaded.
TEST_F(DocumentPartsTest, AnimationRoundTripAndDamagedStreams) {
  auto animation = Create<IGlobeAnimationObject>(CLSID_GlobeAnimation);
  ASSERT_TRUE(animation);
  Ref<IAnimationEnvironment> env;
  animation->get_Environment(env.put());
  env->put_Duration(42.5);
  env->put_Loop(VARIANT_TRUE);
  env->put_Range(0.25, 0.75);
  env->put_RepeatCount(3);
  Ref<IAnimationSequences> seq;
  animation->get_Sequences(seq.put());
  BSTR name = SysAllocString(u"fly over");
  seq->Add(name);
  SysFreeString(name);
  auto saved = SavedCopy(animation.get());
  Ref<IGlobeAnimationObject> back;
  ASSERT_EQ(LoadObject(saved.get(), IGlobeAnimationObject::kIID, back.put_void()), S_OK);
  Ref<IAnimationEnvironment> env2;
  back->get_Environment(env2.put());
  double d = 0, a = 0, b = 0;
  VARIANT_BOOL loop = 0;
  LONG repeat = 0;
  env2->get_Duration(&d), env2->get_Loop(&loop), env2->get_Range(&a, &b), env2->get_RepeatCount(&repeat);
  EXPECT_EQ(d, 42.5);
  EXPECT_EQ(loop, VARIANT_TRUE);
  EXPECT_EQ(a, 0.25);
  EXPECT_EQ(b, 0.75);
  EXPECT_EQ(repeat, 3);
  Ref<IAnimationSequences> seq2;
  back->get_Sequences(seq2.put());
  LONG count = 0;
  seq2->get_Count(&count);
  EXPECT_EQ(count, 1);

  // A load that fails part-way leaves the animation as it was.
  auto persist = QueryAs<IPersistStream>(back.get());
  STATSTG stat{};
  saved->Stat(&stat, STATFLAG_NONAME);
  // Three bytes are missing at the end, so the load gets through most of the state before it
  // fails.
  auto cut = Truncated(saved.get(), static_cast<ULONG>(stat.cbSize.QuadPart) - 3);
  LARGE_INTEGER skip{};
  // SaveObject put the class id first, but Load on an existing object expects only the state after
  // it.
  skip.QuadPart = 16;  // past the class id
  cut->Seek(skip, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(persist->Load(cut.get()), STG_E_READFAULT);
  // The sequences are fetched again, since a load could have put another object in place of seq2.
  // A count of 1 shows that they were neither emptied nor added to.
  Ref<IAnimationSequences> seq3;
  back->get_Sequences(seq3.put());
  seq3->get_Count(&count);
  EXPECT_EQ(count, 1);
}

TEST_F(DocumentPartsTest, DocumentInformationHoldsEveryText) {
  auto info = Create<IDocumentInfo2>(CLSID_DocumentInfo);
  ASSERT_TRUE(info);
  EXPECT_TRUE(QueryAs<IDocumentInfo>(info.get()));
  BSTR text = SysAllocString(u"Alps");
  EXPECT_EQ(info->put_Name(text), S_OK);
  EXPECT_EQ(info->put_AccessConstraints(text), S_OK);
  // The text is freed before it is read back, so the information must hold a copy of its own.
  SysFreeString(text);
  BSTR out = nullptr;
  EXPECT_EQ(info->get_Name(&out), S_OK);
  EXPECT_EQ(std::u16string(out), u"Alps");
  SysFreeString(out);
  EXPECT_EQ(info->get_AccessConstraints(&out), S_OK);
  EXPECT_EQ(std::u16string(out), u"Alps");
  SysFreeString(out);
  EXPECT_EQ(info->get_Subject(&out), S_OK);
  // A text never set reads as S_OK with length 0. SysStringLen takes a null string too, so the
  // check doesn't tell null from empty.
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
  EXPECT_EQ(info->get_Tags(nullptr), E_POINTER);
}

}  // namespace
