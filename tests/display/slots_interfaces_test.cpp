// The interface maps of both display classes and the slots that answer
// without an operation of their own, called by slot number.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DisplayTestSupport.h"
#include "slots_table.h"

using namespace display_test;

namespace {

// One row per interface id. The id is parsed from the same text that is stored beside it, and that
// text only goes into failure messages, so the two spellings in a row have to be kept alike by
// hand. Skyvane is expected to answer every row, SimpleSkyvane only those marked true.
struct Answered {
  IID iid;
  const char* text;
  bool simple;  // SimpleSkyvane answers it too
};

// Every IID of the two interface tables.
const Answered kInterfaceTable[] = {
    {MakeGuid("5BCAE50F-0BFC-4EF2-A003-381F1AFAA53E"), "5BCAE50F-0BFC-4EF2-A003-381F1AFAA53E", true},  {MakeGuid("B1350B36-D182-498E-BA63-47BDAFD5713D"), "B1350B36-D182-498E-BA63-47BDAFD5713D", true},
    {MakeGuid("7EF23A93-F475-11D3-9F54-00C04F6BDF0D"), "7EF23A93-F475-11D3-9F54-00C04F6BDF0D", true},  {MakeGuid("E6BDB002-4D35-11D0-98BE-00805F7CED21"), "E6BDB002-4D35-11D0-98BE-00805F7CED21", true},
    {MakeGuid("E6BDB004-4D35-11D0-98BE-00805F7CED21"), "E6BDB004-4D35-11D0-98BE-00805F7CED21", true},  {MakeGuid("534E08D6-E65A-11D0-8681-0000F8751720"), "534E08D6-E65A-11D0-8681-0000F8751720", true},
    {MakeGuid("DC321087-108F-43AE-932A-DFC1F7C4529E"), "DC321087-108F-43AE-932A-DFC1F7C4529E", true},  {MakeGuid("B6165DDD-808E-11D4-80F3-00C04FA0ADF8"), "B6165DDD-808E-11D4-80F3-00C04FA0ADF8", true},
    {MakeGuid("E846FC43-DCE5-4D29-8E8B-F48D946519DB"), "E846FC43-DCE5-4D29-8E8B-F48D946519DB", true},  {MakeGuid("A9BF9CD7-2BD4-4265-9053-1254053739BE"), "A9BF9CD7-2BD4-4265-9053-1254053739BE", true},
    {MakeGuid("31156412-6614-4523-8028-9028E8318CE3"), "31156412-6614-4523-8028-9028E8318CE3", true},  {MakeGuid("973D0FBB-0FE4-49DF-8DBC-ECDA8FE6A566"), "973D0FBB-0FE4-49DF-8DBC-ECDA8FE6A566", true},
    {MakeGuid("2045F389-B48E-4CB6-A63B-D1232C1AF39D"), "2045F389-B48E-4CB6-A63B-D1232C1AF39D", true},  {MakeGuid("DAAD3027-1474-40E2-8908-E27CEF24A526"), "DAAD3027-1474-40E2-8908-E27CEF24A526", true},
    {MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07"), "B196B284-BAB4-101A-B69C-00AA00341D07", true},  {MakeGuid("00000000-0000-0000-C000-000000000046"), "00000000-0000-0000-C000-000000000046", true},
    {MakeGuid("9F9650F1-5F49-4041-BA0F-D10BAFF1D7BC"), "9F9650F1-5F49-4041-BA0F-D10BAFF1D7BC", true},
    {MakeGuid("A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA"), "A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA", false}, {MakeGuid("D05E08D4-24D2-4B48-8FFF-927DA293363F"), "D05E08D4-24D2-4B48-8FFF-927DA293363F", false},
    {MakeGuid("FCC11BB5-174C-4ECF-B47C-E8C62E1D70C5"), "FCC11BB5-174C-4ECF-B47C-E8C62E1D70C5", false}, {MakeGuid("37F2DEFA-DB68-4FF5-825D-A4ED869CFBD1"), "37F2DEFA-DB68-4FF5-825D-A4ED869CFBD1", false},
    {MakeGuid("2773CD5D-8A85-42B5-9264-A5504BEDD708"), "2773CD5D-8A85-42B5-9264-A5504BEDD708", false}, {MakeGuid("D8709526-3B10-49E2-907A-02FB2E21D027"), "D8709526-3B10-49E2-907A-02FB2E21D027", false},
    {MakeGuid("5C44152F-6D5A-4EC2-BC1F-E13AE9F5C7EE"), "5C44152F-6D5A-4EC2-BC1F-E13AE9F5C7EE", false}, {MakeGuid("A1BF002B-4ECB-4328-80BA-DDAE011DAE0C"), "A1BF002B-4ECB-4328-80BA-DDAE011DAE0C", false},
    {MakeGuid("3872D32C-01D6-4108-8E09-114F95276B9B"), "3872D32C-01D6-4108-8E09-114F95276B9B", false}, {MakeGuid("95E8D742-C053-4571-B647-D7416F58B23D"), "95E8D742-C053-4571-B647-D7416F58B23D", false},
    {MakeGuid("83976305-34DC-4121-BB64-1DC1D15ADDF1"), "83976305-34DC-4121-BB64-1DC1D15ADDF1", false}, {MakeGuid("4D8CA7D2-0AAA-4502-ADC7-0388051C5F5C"), "4D8CA7D2-0AAA-4502-ADC7-0388051C5F5C", false},
    {MakeGuid("1641C885-17EF-4531-A507-518CE994A17E"), "1641C885-17EF-4531-A507-518CE994A17E", false}, {MakeGuid("E79C5940-52DD-11D0-98BE-00805F7CED21"), "E79C5940-52DD-11D0-98BE-00805F7CED21", false},
    {MakeGuid("DC8333BD-A1D9-11D3-9F61-00C04F6BC5F4"), "DC8333BD-A1D9-11D3-9F61-00C04F6BC5F4", false}, {MakeGuid("C92893BC-F326-47C4-9469-F391EDBBD841"), "C92893BC-F326-47C4-9469-F391EDBBD841", false},
    {MakeGuid("9F91B690-F938-4308-AE4F-EBC01D428FCD"), "9F91B690-F938-4308-AE4F-EBC01D428FCD", false}, {MakeGuid("00355732-9EEE-4353-B7C9-7BE153F10B1E"), "00355732-9EEE-4353-B7C9-7BE153F10B1E", false},
    {MakeGuid("1A7729A9-DF52-4C56-8B8A-835D94C1216E"), "1A7729A9-DF52-4C56-8B8A-835D94C1216E", false}, {MakeGuid("B8CAEF96-5BAD-4DC1-9DDE-58E208EBDD62"), "B8CAEF96-5BAD-4DC1-9DDE-58E208EBDD62", false},
    {MakeGuid("B658F84B-E665-4806-B98C-0BAB56AA23F7"), "B658F84B-E665-4806-B98C-0BAB56AA23F7", false}, {MakeGuid("9D88DCF1-BE5A-4CC7-BC8F-3B4B63B8C848"), "9D88DCF1-BE5A-4CC7-BC8F-3B4B63B8C848", false},
    {MakeGuid("BE14E630-1139-44FA-970B-0E35179628F2"), "BE14E630-1139-44FA-970B-0E35179628F2", false}, {MakeGuid("9575D7B6-EF43-401C-BABD-AD6AB26EC3CD"), "9575D7B6-EF43-401C-BABD-AD6AB26EC3CD", false},
    {MakeGuid("29D89512-AC82-4ECD-B566-6AB28FFAD548"), "29D89512-AC82-4ECD-B566-6AB28FFAD548", false},
};

// Holds one display of each class for the length of a test. The fixture owns one reference to each
// and gives it back in TearDown, so a test releases whatever it queries from them but not simple
// or sky themselves. The registry is a member, so it exists before SetUp creates the displays and
// is destroyed only after TearDown has released them.
class Displays : public ::testing::Test {
 protected:
  void SetUp() override {
    simple = NewSimpleSkyvane();
    sky = NewSkyvane();
  }
  void TearDown() override {
    simple->Release();
    sky->Release();
  }
  ScratchRegistry registry;
  IUnknown* simple = nullptr;
  IUnknown* sky = nullptr;
};

// Walks the whole table against both displays. An id that a class answers but that has no row goes
// unnoticed here, so a new interface needs a row of its own.
TEST_F(Displays, AnswerEveryInterfaceOfTheirTables) {
  for (const Answered& a : kInterfaceTable) {
    const IID iid = a.iid;
    IUnknown* fromSky = Query(sky, iid);
    EXPECT_NE(fromSky, nullptr) << "Skyvane " << a.text;
    // A successful query carries a reference; without this release the display would outlive
    // TearDown.
    if (fromSky) fromSky->Release();
    IUnknown* fromSimple = Query(simple, iid);
    // Comparing two booleans checks both directions: a true row fails when SimpleSkyvane refuses
    // the id, and a false row fails when it starts to answer it.
    EXPECT_EQ(fromSimple != nullptr, a.simple) << "SimpleSkyvane " << a.text;
    if (fromSimple) fromSimple->Release();
  }
}

TEST_F(Displays, RefuseTheOverlaysInterfaceAndUnknownIds) {
  for (IUnknown* display : {simple, sky}) {
    // The non-null start value makes the null check below meaningful, because only a refusal that
    // clears the out pointer can turn it into null.
    void* p = reinterpret_cast<void*>(1);
    // SimpleSkyvane does convert to this interface in C++, as the cast in
    // QuietSlotsAnswerAsTheTableSays shows, yet QueryInterface must not hand it out.
    EXPECT_EQ(display->QueryInterface(__uuidof(IScreenDisplayOverlays), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(display->QueryInterface(MakeGuid("EAACEC82-F136-4566-B2DF-863918C7D9BD"), &p), E_NOINTERFACE);
    // With nowhere to store a result the call has to return E_POINTER before it writes anything.
    EXPECT_EQ(display->QueryInterface(__uuidof(IDraw), nullptr), E_POINTER);
  }
}

// Equal addresses mean that several ids lead to one sub-object and therefore one vtable. A caller
// holding the base interface then uses the same slots as a caller holding the derived one.
TEST_F(Displays, BasesShareTheirSubObject) {
  IUnknown* viewers = Query(sky, __uuidof(IViewers3D));
  IUnknown* main = Query(sky, __uuidof(ISkyvane3));
  IUnknown* base = Query(sky, __uuidof(ISkyvane));
  EXPECT_EQ(viewers, main);
  EXPECT_EQ(base, main);
  IUnknown* app = Query(sky, MakeGuid("534E08D6-E65A-11D0-8681-0000F8751720"));
  IUnknown* display = Query(sky, __uuidof(IDisplay));
  EXPECT_EQ(app, display);
  // Five queries gave five references, even where the pointers are equal, so each pointer is
  // released once.
  for (IUnknown* p : {viewers, main, base, app, display}) p->Release();
}

// Which interface id reaches each slot table's vtable.
const std::map<std::string, IID>& TableInterfaces() {
  // Built on the first call and shared by later ones. The lookup in QuietSlotsAnswerAsTheTableSays
  // compares an iterator from one call with end() from another, which is valid only because both
  // calls return this same map.
  static const std::map<std::string, IID> map = {
      {"IScreenDisplay", __uuidof(IScreenDisplay)},
      {"IAppDisplay", MakeGuid("534E08D6-E65A-11D0-8681-0000F8751720")},
      {"IScreenDisplay2", __uuidof(IScreenDisplay2)},
      {"IDraw", __uuidof(IDraw)},
      {"IDisplay3DPriv3", __uuidof(IDisplay3DPriv3)},
      {"IMultiLODTree", __uuidof(IMultiLODTree)},
      {"ISkyvane3", __uuidof(ISkyvane3)},
      {"ISkyvaneLayers2", __uuidof(ISkyvaneLayers2)},
      {"IActiveViewEvents", __uuidof(IActiveViewEvents)},
      {"ISceneGraphInternal", __uuidof(ISceneGraphInternal)},
      {"IDisplay3D", __uuidof(IDisplay3D)},
      {"ISkyvanePriv", __uuidof(ISkyvanePriv)},
      {"IScreenSelectionDisplay", __uuidof(IScreenSelectionDisplay)},
      {"IActiveViewAdmin", __uuidof(IActiveViewAdmin)},
  };
  return map;
}

// Runs each row of kQuietSlots by slot number on both displays. For example, a row with
// notImplemented set must give E_NOTIMPL on SimpleSkyvane, and on Skyvane too unless
// skyvaneReplaces is set.
TEST_F(Displays, QuietSlotsAnswerAsTheTableSays) {
  for (const QuietSlot& q : kQuietSlots) {
    const std::string name = q.interfaceName;
    const HRESULT expected = q.notImplemented ? E_NOTIMPL : S_OK;
    // QueryInterface refuses this interface, so the slot is reached through a cast on a separate
    // object. That object starts with one reference, which InternalRelease drops.
    if (name == "IScreenDisplayOverlays") {
      auto* base = new SimpleSkyvane();
      // The cast selects the sub-object whose vtable the slot number belongs to; the same number
      // in another interface's vtable is a different method.
      EXPECT_EQ(CallSlot(static_cast<IScreenDisplayOverlays*>(base), q.slot), expected);
      base->InternalRelease();
      continue;
    }
    auto it = TableInterfaces().find(name);
    // An unknown name must stop the test here, because the loop below dereferences the iterator.
    // TearDown still runs after the early return and releases both displays.
    ASSERT_NE(it, TableInterfaces().end()) << name;
    for (IUnknown* display : {simple, sky}) {
      IUnknown* itf = Query(display, it->second);
      if (!itf) continue;  // a Skyvane interface on the base
      // Skyvane has its own operation in this slot, so the quiet answer holds for SimpleSkyvane
      // alone. The query has already taken a reference, which must be given back before moving on.
      if (display == sky && q.skyvaneReplaces) {
        itf->Release();
        continue;
      }
      EXPECT_EQ(CallSlot(itf, q.slot), expected) << name << " slot " << q.slot;
      itf->Release();
    }
  }
  // The screen display's shared slots answer the same through its second interface.
  IUnknown* second = Query(simple, __uuidof(IScreenDisplay2));
  // These slot numbers count within IScreenDisplay2, and the expected results are written out here
  // instead of being read from kQuietSlots.
  EXPECT_EQ(CallSlot(second, 5), E_NOTIMPL);
  EXPECT_EQ(CallSlot(second, 31), S_OK);
  EXPECT_EQ(CallSlot(second, 67), S_OK);
  EXPECT_EQ(CallSlot(second, 73), S_OK);
  second->Release();
}

TEST_F(Displays, ZeroValueSlotsWriteZero) {
  IUnknown* app = Query(simple, __uuidof(IScreenDisplay));
  // Starting from 7 shows that the slot really stored a zero and did not just return S_OK.
  LONG value = 7;
  EXPECT_EQ(CallSlot(app, 49, &value), S_OK);
  EXPECT_EQ(value, 0);
  app->Release();
  IUnknown* second = Query(simple, __uuidof(IScreenDisplay2));
  // Both start values are non-zero, so a slot that wrote only one of its two results would fail.
  LONG a = 5, b = 6;
  using Fn = HRESULT (*)(void*, LONG*, LONG*);
  // Makes the call by hand: the first word of the interface points to its vtable, entry 69 is
  // taken from there, and the object is passed explicitly as the hidden first argument. Entries
  // count from 0 with QueryInterface, AddRef and Release in 0 to 2, which is why an interface's
  // own methods start at slot 3.
  EXPECT_EQ((*reinterpret_cast<Fn**>(second))[69](second, &a, &b), S_OK);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  second->Release();
}

// The three groups together cover slots 3 to 13, each exactly once. The calls pass no arguments,
// so these answers must not depend on any.
TEST_F(Displays, ViewEventsAnswerBySlot) {
  IUnknown* events = Query(sky, __uuidof(IActiveViewEvents));
  for (int slot : {3, 4, 5, 6, 7, 8, 10}) EXPECT_EQ(CallSlot(events, slot), S_OK) << slot;
  for (int slot : {9, 11}) EXPECT_EQ(CallSlot(events, slot), E_NOTIMPL) << slot;
  for (int slot : {12, 13}) EXPECT_EQ(CallSlot(events, slot), E_UNEXPECTED) << slot;
  events->Release();
}

// ISkyvane3Dep: slots 3-27 are ISkyvane3's, 29-54 its 28-53, 57-65 its 54-62.
TEST_F(Displays, DeprecatedInterfaceReachesTheSameOperations) {
  // The old numbering runs level with ISkyvane3 up to 27, one ahead from 29 to 54 and three ahead
  // from 57. So ISkyvane3 slot 37 is called as 38 and slot 54 as 57, while old slots 28, 55 and 56
  // have no counterpart in this mapping.
  IUnknown* main = Query(sky, __uuidof(ISkyvane3));
  IUnknown* dep = Query(sky, __uuidof(ISkyvane3Dep));
  ASSERT_NE(dep, nullptr);
  // The addresses must differ, since one vtable could not serve two different numberings.
  EXPECT_NE(static_cast<void*>(dep), static_cast<void*>(main));
  // Colour factors in through the old slot 16, out through the new slot 17.
  EXPECT_EQ(CallSlot(dep, 16, 0.25f, 0.5f, 0.75f), S_OK);
  float r = 0, g = 0, b = 0;
  // Writing through one interface and reading through the other, in both directions, shows that
  // they work on the same stored factors and not on two copies.
  EXPECT_EQ(CallSlot(main, 17, &r, &g, &b), S_OK);
  EXPECT_FLOAT_EQ(r, 0.25f);
  EXPECT_FLOAT_EQ(b, 0.75f);
  EXPECT_EQ(CallSlot(main, 16, 1.0f, 2.0f, 3.0f), S_OK);
  EXPECT_EQ(CallSlot(dep, 17, &r, &g, &b), S_OK);
  EXPECT_FLOAT_EQ(g, 2.0f);
  // Selection colour: ISkyvane3 28/29 sit at 29/30.
  EXPECT_EQ(CallSlot(dep, 29, static_cast<void*>(nullptr)), E_INVALIDARG);
  // The two error codes tell setter from getter: a null input gives E_INVALIDARG at 29, a null out
  // pointer gives E_POINTER at 30. A mapping shifted by one slot would therefore show up.
  EXPECT_EQ(CallSlot(dep, 30, static_cast<void*>(nullptr)), E_POINTER);
  // The shared not-implemented slot 37 sits at 38.
  EXPECT_EQ(CallSlot(dep, 38), E_NOTIMPL);
  // Globe accessors: 21 on both.
  EXPECT_EQ(CallSlot(dep, 21, static_cast<void*>(nullptr)), E_POINTER);
  // Starts non-null so that the null below proves the getter wrote it. This display has had no
  // viewer or engine started, and the answer is then success with a null globe.
  IUnknown* globe = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(CallSlot(dep, 21, &globe), S_OK);
  EXPECT_EQ(globe, nullptr);
  dep->Release();
  main->Release();
}

TEST_F(Displays, RenderingPropertiesRoundTrip) {
  // The cast goes by way of ISkyvane3 because Skyvane inherits IUnknown through several
  // interfaces, which makes a direct cast from IUnknown ambiguous. The queried reference is kept
  // in display and released at the end.
  auto* display = static_cast<Skyvane*>(static_cast<ISkyvane3*>(Query(sky, __uuidof(ISkyvane3))));
  ISkyvaneRendering3* rendering = display;
  EXPECT_EQ(rendering->get_LightMode(nullptr), E_POINTER);
  ULONG mode = 0;
  EXPECT_EQ(rendering->get_LightMode(&mode), S_OK);
  // A display that nobody has configured reports light mode 50, and further down a light range of
  // 100 to 300.
  EXPECT_EQ(mode, 50u);
  EXPECT_EQ(rendering->put_RenderOption(7), S_OK);
  ULONG option = 0;
  rendering->get_RenderOption(&option);
  EXPECT_EQ(option, 7u);
  EXPECT_EQ(rendering->put_ShowHalo(-1), S_OK);
  VARIANT_BOOL flag = 0;
  rendering->get_ShowHalo(&flag);
  // The flag has to come back as -1, the COM value for true, and not as 1.
  EXPECT_EQ(flag, -1);
  float n = 0, f = 0;
  rendering->get_LightRange(&n, &f);
  EXPECT_FLOAT_EQ(n, 100.0f);
  EXPECT_FLOAT_EQ(f, 300.0f);
  double lat = 1, lon = 1;
  EXPECT_EQ(rendering->put_SunPosition(10.0, 20.0), S_OK);  // no scene yet: nothing to move
  EXPECT_EQ(rendering->get_SunPosition(&lat, &lon), S_OK);
  static_cast<ISkyvane3*>(display)->Release();
}

TEST_F(Displays, ResetCounterClearsTheCloakedExtentFlagOnlyWhenAsked) {
  auto* display = static_cast<Skyvane*>(static_cast<ISkyvane3*>(Query(sky, __uuidof(ISkyvane3))));
  display->cloakedExtentFlag = 1;
  EXPECT_EQ(static_cast<ISkyvanePriv*>(display)->ResetCounter(0), S_OK);
  EXPECT_EQ(display->cloakedExtentFlag, 1);
  EXPECT_EQ(static_cast<ISkyvanePriv*>(display)->ResetCounter(1), S_OK);
  EXPECT_EQ(display->cloakedExtentFlag, 0);
  // Set again because the previous call left it at 0, and the check on put_FetchEnabled would
  // otherwise pass without that call doing anything.
  display->cloakedExtentFlag = 1;
  EXPECT_EQ(static_cast<ISkyvane3*>(display)->put_FetchEnabled(-1), S_OK);
  EXPECT_EQ(display->cloakedExtentFlag, 0);
  static_cast<ISkyvane3*>(display)->Release();
}

}  // namespace
