// Group layers, the extension container and the layer basics.
#include <filesystem>

#include "om_test_support.h"
#include "platform/com/MemoryStream.h"
#include "platform/objectmodel/Layer.h"
#include "platform/plinthos/ObjectStream.h"

using nimbrel::om::Ref;

namespace {

constexpr const char* kGeoid = "/usr/share/proj/egm96_15.gtx";
constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

TEST(GroupLayer, MembersExtentExtensionsAndPersistence) {
  // The data files belong to the system, not to the tests, so a machine without them skips the
  // test instead of failing it.
  if (!std::filesystem::exists(kGeoid) || !std::filesystem::exists(kCoast)) GTEST_SKIP() << "test data missing";
  omtest::Register();
  Ref<IGroupLayerTag> group;
  ASSERT_EQ(PlinCreateInstance(CLSID_GroupLayer, nullptr, CLSCTX_ALL, IGroupLayerTag::kIID, group.put_void()), S_OK);
  Ref<ILayer> coast, geoid;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, coast.put()), S_OK);
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kGeoid, geoid.put()), S_OK);
  group->Add(coast.get());
  group->Add(geoid.get());
  Ref<ILayerGroupMembers> members = group.As<ILayerGroupMembers>();
  LONG n = 0;
  members->get_Count(&n);
  EXPECT_EQ(n, 2);
  Ref<ILayer> second;
  members->get_Layer(1, second.put());
  // The group hands back the very object that was added, not a copy.
  EXPECT_EQ(second.get(), geoid.get());
  EXPECT_EQ(members->get_Layer(2, second.put()), E_INVALIDARG);
  Ref<IEnvelope> extent;
  ASSERT_EQ(group.As<ILayerExtentSource>()->get_Extent(extent.put()), S_OK);
  double a, b, c, d;
  extent->QueryCoords(&a, &b, &c, &d);
  // The coordinates come as x min, y min, x max, y max, so a is the west edge and d the north edge
  // of the members together. The small tolerance allows for rounding at -180.
  EXPECT_LE(a, -180.0 + 1e-6);
  EXPECT_GE(d, 89.9);

  // Extensions: any object; persistable ones travel with the layer.
  Ref<ILayerExtensions> ext = group.As<ILayerExtensions>();
  Ref<IEnvelope> marker;
  nimbrel::om::CreateEnvelope(1, 2, 3, 4, nullptr, marker.put());
  ext->AddExtension(marker.get());
  ext->get_ExtensionCount(&n);
  EXPECT_EQ(n, 1);
  group->put_Name(omtest::Bstr(u"both"));
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(s.get(), group.get()), S_OK);
  LARGE_INTEGER zero{};
  // Saving leaves the position behind the last byte written, so loading must start from a rewound
  // stream.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<ILayer> copy;
  ASSERT_EQ(LoadObject(s.get(), ILayer::kIID, copy.put_void()), S_OK);
  BSTR name = nullptr;
  copy->get_Name(&name);
  EXPECT_EQ(std::u16string(name), u"both");
  SysFreeString(name);
  copy.As<ILayerGroupMembers>()->get_Count(&n);
  EXPECT_EQ(n, 2);
  Ref<IUnknown> loadedExt;
  copy.As<ILayerExtensions>()->get_Extension(0, loadedExt.put());
  // Extensions come back as plain IUnknown, so the test has to ask for the envelope interface
  // before it can read the values.
  Ref<IEnvelope> e = nimbrel::om::QueryAs<IEnvelope>(loadedExt.get());
  ASSERT_TRUE(e);
  e->get_XMax(&c);
  // 3 is the third argument given to CreateEnvelope above, so the extension came back with its
  // values and not just its class.
  EXPECT_EQ(c, 3);
  Ref<ILayer> member;
  copy.As<ILayerGroupMembers>()->get_Layer(0, member.put());
  // Member 0 was the coastline, so this checks that both the order and the kind of layer survive.
  EXPECT_TRUE(member.As<IFeatureLayer>());
}

}  // namespace
