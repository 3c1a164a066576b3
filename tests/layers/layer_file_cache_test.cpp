// The display's layer file beside a cache: "cache.lyr", the path base of a
// layer and its members, and the cache settings held while it is written.
#include "LayersTestSupport.h"
#include "display/Skyvane.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/windows/Registry.h"

using namespace layers_test;
using nimbrel::om::QueryAs;

namespace {

// Ties a BSTR to a scope. The destructor frees the string, so keep the object as a named local and
// hand out b; a copy of the struct would share the same pointer.
struct Bstr {
  explicit Bstr(const std::string& s) : b(SysAllocString(U16(s).c_str())) {}
  ~Bstr() { SysFreeString(b); }
  BSTR b;
};

class CacheLayerFileTest : public ::testing::Test {
 protected:
  // The registry folder is set before the reset and before the display is built, so that stored
  // settings come from the scratch folder and not from an earlier test.
  void SetUp() override {
    setenv("NIMBREL_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
    RegisterClasses();
    m_display = new Skyvane();
  }
  // Releasing through the non-delegating unknown gives up the reference that new left in SetUp.
  // The scratch folder is a member, so it outlives this call.
  void TearDown() override {
    m_display->GetNonDelegatingUnknown()->Release();
    nimbrel::win::ResetRegistryForTests();
  }
  ScratchFolder m_dir;
  Skyvane* m_display = nullptr;
};

// Takes one folder through three writes: a first file, an unforced write that must leave it alone,
// and a forced one. The private interface has no force argument and behaves as if it were set.
TEST_F(CacheLayerFileTest, ForcedAndUnforcedWritesAndKmlLayers) {
  std::filesystem::create_directories(m_dir / "cache");
  const std::string file = m_dir / "cache/cache.lyr";
  Bstr folder(m_dir / "cache");
  Ref<TestLayer> first(NewTestLayer(u"first"), false);
  Ref<TestLayer> second(NewTestLayer(u"second"), false);
  EXPECT_EQ(m_display->SaveLayerFile(static_cast<ILayer*>(first.get()), folder.b, false), S_OK);
  ASSERT_TRUE(std::filesystem::exists(file));
  // S_OK is itself 0, so the return value cannot tell a written file from one left alone. The
  // unchanged write time is the evidence for the second, unforced call.
  const auto written = std::filesystem::last_write_time(file);
  // Without force the first file stays.
  EXPECT_EQ(m_display->SaveLayerFile(static_cast<ILayer*>(second.get()), folder.b, false), 0);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_TRUE(second->state->pathBases.size() == 2);  // based, then "" again
  // Forced through the private interface, it is replaced.
  auto priv = nimbrel::om::QueryAs<ISkyvanePriv>(m_display->GetNonDelegatingUnknown());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->SaveLayerFile(static_cast<ILayer*>(second.get()), folder.b), S_OK);
  EXPECT_EQ(priv->SaveLayerFile(nullptr, folder.b), E_INVALIDARG);

  // Two spellings show that the layer name is compared without regard to case. The answer is 1
  // even though force is set, and the empty pathBases shows that the name is tested before any
  // path base is handed out.
  for (const char16_t* name : {u"KML Graphics Layer", u"kml graphics layer"}) {
    Ref<TestLayer> kml(NewTestLayer(name), false);
    Bstr other(m_dir / "kml");
    EXPECT_EQ(m_display->SaveLayerFile(static_cast<ILayer*>(kml.get()), other.b, true), 1);
    EXPECT_TRUE(kml->state->pathBases.empty());
    EXPECT_FALSE(std::filesystem::exists(m_dir / "kml/cache.lyr"));
  }
}

// The nesting is group > inner > leaf, with plain beside inner. Both passes go depth first, so a
// member comes before the group that holds it: leaf, inner, group with the base, then the same
// three with empty text.
TEST_F(CacheLayerFileTest, MembersGetThePathBaseBeforeTheirGroupAndEmptyAfterwards) {
  std::vector<std::string> order;
  Ref<TestLayer> group(NewTestLayer(u"group"), false);
  Ref<TestLayer> inner(NewTestLayer(u"inner"), false);
  Ref<TestLayer> leaf(NewTestLayer(u"leaf"), false);
  Ref<TestLayer> plain(NewTestLayer(u"plain"), false);
  plain->state->hasPathBase = false;  // passed over
  inner->members.push_back(Ref<ILayer>(static_cast<ILayer*>(leaf.get())));
  group->members.push_back(Ref<ILayer>(static_cast<ILayer*>(inner.get())));
  group->members.push_back(Ref<ILayer>(static_cast<ILayer*>(plain.get())));
  // All four layers write to one list, which makes the order across layers visible. The plain
  // layer is attached too, so a call on it would add an entry and break the comparison.
  for (auto* l : {group.get(), inner.get(), leaf.get(), plain.get()}) l->state->order = &order;
  Bstr folder(m_dir.path);
  const std::string base = m_dir.path + "\\";
  ASSERT_EQ(m_display->SaveLayerFile(static_cast<ILayer*>(group.get()), folder.b, true), S_OK);
  EXPECT_EQ(order, (std::vector<std::string>{"leaf:" + base, "inner:" + base, "group:" + base, "leaf:", "inner:",
                                             "group:"}));
  // A folder that does not exist: the writer's error, and the base is reset all the same.
  order.clear();
  Bstr missing(m_dir / "missing");
  EXPECT_TRUE(FAILED(m_display->SaveLayerFile(static_cast<ILayer*>(leaf.get()), missing.b, true)));
  EXPECT_EQ(order.back(), "leaf:");
}

TEST_F(CacheLayerFileTest, InCacheHoldsTheCacheSettingsWhileWriting) {
  Ref<TestLayer> layer(NewTestLayer(u"roads"), false);
  // Without a globe properties extension on the layer there is no cache folder to write to, and
  // the call answers E_UNEXPECTED.
  EXPECT_EQ(m_display->SaveLayerFileInCache(static_cast<ILayer*>(layer.get())), E_UNEXPECTED);

  Ref<ILayerGlobeProperties> props;
  ASSERT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER,
                               ILayerGlobeProperties::kIID, props.put_void()),
            S_OK);
  std::filesystem::create_directories(m_dir / "roads");
  Bstr folder(m_dir / "roads");
  props->put_CacheFolder(folder.b);
  // Any non-zero value would serve: it has to differ from the 0 expected during the write, so that
  // both the clearing and the restoring show.
  props->put_HeldState(7);
  auto lifetime = QueryAs<ILayerCacheLifetime>(props.get());
  ASSERT_TRUE(lifetime);
  lifetime->put_DeleteOnRemove(VARIANT_TRUE);
  layer->extensions.emplace_back(props.get());
  // Both start at values the checks below reject, so the test also fails if the callback does not
  // run.
  LONG heldDuring = -1;
  VARIANT_BOOL deleteDuring = VARIANT_TRUE;
  layer->onSave = [&] {
    props->get_HeldState(&heldDuring);
    lifetime->get_DeleteOnRemove(&deleteDuring);
  };
  EXPECT_EQ(m_display->SaveLayerFileInCache(static_cast<ILayer*>(layer.get())), S_OK);
  EXPECT_TRUE(std::filesystem::exists(m_dir / "roads/cache.lyr"));
  EXPECT_EQ(heldDuring, 0);
  EXPECT_EQ(deleteDuring, VARIANT_FALSE);
  LONG held = 0;
  props->get_HeldState(&held);
  EXPECT_EQ(held, 7);
  VARIANT_BOOL deleteAfter = VARIANT_FALSE;
  lifetime->get_DeleteOnRemove(&deleteAfter);
  EXPECT_EQ(deleteAfter, VARIANT_TRUE);
  // An existing file stays (no force).
  layer->onSave = [] { ADD_FAILURE() << "written again"; };
  EXPECT_EQ(m_display->SaveLayerFileInCache(static_cast<ILayer*>(layer.get())), 0);
}

}  // namespace
