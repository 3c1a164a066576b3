// The marker symbols persist every value (so that a symbol file holds the
// whole symbol), and a simple marker without a style keeps its old form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/MarkerSymbols.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SymbolKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Bitmaps.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Registers the classes on each call, so a test needs no set-up of its own.
template <class T>
Ref<T> Make(const CLSID& clsid) {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<T> out;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, T::kIID, out.put_void()), S_OK);
  return out;
}

// Returns the stream rewound, because LoadObject reads from the current position.
Ref<IStream> Saved(IUnknown* object) {
  Ref<IStream> stream;
  EXPECT_EQ(CreateMemoryStream(stream.put()), S_OK);
  EXPECT_EQ(SaveObject(stream.get(), object), S_OK);
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  return stream;
}

// Saves and loads through a class id, so the result is a new object whose class comes from the
// stream. T only chooses the interface, which may differ from the one used for saving.
template <class T>
Ref<T> RoundTrip(IUnknown* object) {
  Ref<T> out;
  EXPECT_EQ(LoadObject(Saved(object).get(), T::kIID, out.put_void()), S_OK);
  return out;
}

// Takes over the string and frees it, so the caller must not use it afterwards. Null gives an
// empty text.
std::u16string Face(BSTR b) {
  std::u16string s(b ? b : u"", b ? SysStringLen(b) : 0);
  SysFreeString(b);
  return s;
}

TEST(MarkerSymbolPersistence, EveryMarkerKeepsItsValues) {
  // A character marker and a styled simple marker as layers of one symbol.
  auto glyph = Make<ICharacterMarkerSymbol>(CLSID_CharacterMarkerSymbol);
  BSTR face = SysAllocString(u"DejaVu Serif");
  glyph->put_Font(face);
  // Freed right after the call, so the symbol has to keep its own copy of the name.
  SysFreeString(face);
  glyph->put_CharacterIndex(0x263A);
  QueryAs<IMarkerSymbol>(glyph.get())->put_Size(14);
  auto simple = Make<IMarkerSymbol>(CLSID_SimpleMarkerSymbol);
  // 4 is the highest style the marker accepts, as the refusal of 5 in the next test shows.
  QueryAs<ISimpleMarkerStyle>(simple.get())->put_Style(4);
  simple->put_Size(6);
  auto layered = Make<ILayeredSymbol>(CLSID_MultiLayerMarkerSymbol);
  layered->AddLayer(glyph.get());
  layered->AddLayer(simple.get());
  // Loads through the interface that lists layers, while the symbol was built through the one that
  // adds them.
  auto loaded = RoundTrip<ILayeredSymbolLayers>(layered.get());
  ASSERT_TRUE(loaded);
  LONG count = 0;
  loaded->get_LayerCount(&count);
  ASSERT_EQ(count, 2);
  Ref<IUnknown> first, second;
  loaded->get_Layer(0, first.put());
  loaded->get_Layer(1, second.put());
  auto glyph2 = QueryAs<ICharacterMarkerSymbol>(first.get());
  ASSERT_TRUE(glyph2);
  LONG code = 0;
  glyph2->get_CharacterIndex(&code);
  EXPECT_EQ(code, 0x263A);
  BSTR got = nullptr;
  glyph2->get_Font(&got);
  EXPECT_EQ(Face(got), u"DejaVu Serif");
  LONG style = 0;
  QueryAs<ISimpleMarkerStyle>(second.get())->get_Style(&style);
  EXPECT_EQ(style, 4);
  double size = 0;
  QueryAs<IMarkerSymbol>(second.get())->get_Size(&size);
  EXPECT_DOUBLE_EQ(size, 6);

  // The 3D markers with their placement.
  auto cube = Make<ISimpleMarker3DStyle>(CLSID_SimpleMarker3DSymbol);
  cube->put_Style(1);
  auto place = QueryAs<IMarker3DPlacement>(cube.get());
  // The three angles differ, so finding 30 in the third place also rules out a swapped order.
  place->SetRotationAngles(10, 20, 30);
  auto cube2 = RoundTrip<ISimpleMarker3DStyle>(cube.get());
  cube2->get_Style(&style);
  EXPECT_EQ(style, 1);
  double a = 0, b = 0, c = 0;
  QueryAs<IMarker3DPlacement>(cube2.get())->QueryRotationAngles(&a, &b, &c);
  EXPECT_EQ(c, 30);
  auto glyph3D = Make<ICharacterMarker3D>(CLSID_CharacterMarker3DSymbol);
  glyph3D->put_CharacterIndex(93);
  glyph3D->put_Thickness(40);
  QueryAs<IMarker3DOption>(glyph3D.get())->put_FacesViewer(VARIANT_TRUE);
  auto glyph3D2 = RoundTrip<ICharacterMarker3D>(glyph3D.get());
  LONG thickness = 0;
  glyph3D2->get_CharacterIndex(&code);
  glyph3D2->get_Thickness(&thickness);
  VARIANT_BOOL facing = 0;
  QueryAs<IMarker3DOption>(glyph3D2.get())->get_FacesViewer(&facing);
  EXPECT_EQ(code, 93);
  EXPECT_EQ(thickness, 40);
  EXPECT_EQ(facing, VARIANT_TRUE);

  // A picture marker keeps its pixels; one without a picture loads empty.
  auto empty = Make<IPictureMarkerSymbol>(CLSID_PictureMarkerSymbol);
  auto empty2 = RoundTrip<IPictureMarkerSymbol>(empty.get());
  // A handle that is not null and never used as a bitmap: it proves that get_Bitmap writes null
  // for a symbol without a picture.
  HBITMAP bitmap = reinterpret_cast<HBITMAP>(1);
  empty2->get_Bitmap(&bitmap);
  EXPECT_EQ(bitmap, nullptr);
  const char16_t* smile = u"/usr/share/xplanet/images/smile.png";
  BSTR file = SysAllocString(smile);
  // The picture goes into the symbol already saved without one. The pixel checks run only if this
  // file could be loaded.
  const HRESULT hr = QueryAs<IPictureMarkerFile>(empty.get())->LoadPictureFromFile(file);
  SysFreeString(file);
  if (hr == S_OK) {
    auto picture2 = RoundTrip<IPictureMarkerSymbol>(empty.get());
    HBITMAP a1 = nullptr, a2 = nullptr;
    empty->get_Bitmap(&a1);
    picture2->get_Bitmap(&a2);
    DIBSECTION d1{}, d2{};
    // GetObjectW returns 0 on failure, so this must hold before the sizes and the pixel pointer
    // are used.
    ASSERT_GT(GetObjectW(a1, sizeof d1, &d1), 0);
    ASSERT_GT(GetObjectW(a2, sizeof d2, &d2), 0);
    EXPECT_EQ(d2.dsBm.bmWidth, d1.dsBm.bmWidth);
    EXPECT_EQ(d2.dsBm.bmHeight, d1.dsBm.bmHeight);
    // The height can be negative for rows stored top down, hence the absolute value. At 4 bytes a
    // pixel, 64 by -64 gives 16384 bytes.
    const size_t bytes = size_t(d1.dsBm.bmWidth) * size_t(std::abs(d1.dsBm.bmHeight)) * 4;
    EXPECT_EQ(std::memcmp(d1.dsBm.bmBits, d2.dsBm.bmBits, bytes), 0);
  }
}

TEST(MarkerSymbolPersistence, UnstyledSimpleMarkersKeepTheirFormerForm) {
  struct Case {
    LONG style;
    uint16_t version;
  };
  // Style 0 is written as version 1, the form without a style, and style 3 needs version 2.
  for (const Case& c : {Case{0, 1}, Case{3, 2}}) {
    SCOPED_TRACE(c.style);
    auto marker = Make<IPersistStream>(CLSID_SimpleMarkerSymbol);
    QueryAs<ISimpleMarkerStyle>(marker.get())->put_Style(c.style);
    Ref<IStream> stream;
    ASSERT_EQ(CreateMemoryStream(stream.put()), S_OK);
    // Calls Save on the marker itself. SaveObject would put a class id first, and the version
    // would not be the first two bytes.
    ASSERT_EQ(marker->Save(stream.get(), TRUE), S_OK);
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    uint16_t version = 0;
    ASSERT_EQ(PlinStreamRead(stream.get(), &version), S_OK);
    EXPECT_EQ(version, c.version);
    // Reading the version moved the position by two bytes, and Load expects to read them itself.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    auto loaded = Make<IPersistStream>(CLSID_SimpleMarkerSymbol);
    ASSERT_EQ(loaded->Load(stream.get()), S_OK);
    // -1 is not a valid style, so a getter that writes nothing cannot pass for style 0.
    LONG style = -1;
    QueryAs<ISimpleMarkerStyle>(loaded.get())->get_Style(&style);
    EXPECT_EQ(style, c.style);
  }
  // Styles the marker does not draw are refused.
  auto marker = Make<ISimpleMarkerStyle>(CLSID_SimpleMarkerSymbol);
  // 5 and -1 lie just outside the accepted range of 0 to 4.
  EXPECT_EQ(marker->put_Style(5), E_INVALIDARG);
  EXPECT_EQ(marker->put_Style(-1), E_INVALIDARG);
}

}  // namespace
