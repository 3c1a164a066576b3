// The name list built from an object's items and a label array, the
// rotation angles of marker symbols and the time display's events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DisplayTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Variant.h"

namespace {

// Each PAD fills one vtable slot. IUnknown takes slots 0 to 2, so the pads place the real methods
// at the slot numbers noted beside them; removing or reordering one shifts every method after it.
#define PAD(n) \
  virtual HRESULT Pad##n() { return E_NOTIMPL; }

// An object of the host's model answering one interface id besides IUnknown.
template <class Self>
struct HostObject : IUnknown {
  // Derived constructors set this where the type has its own interface id to answer.
  IID answers{};
  // The count starts at 1 for the test's own hold, so a balanced object ends at 1 again.
  int refs = 1;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == answers) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  // Release only counts and never deletes, because the tests keep these objects on the stack.
  ULONG Release() override { return ULONG(--refs); }
};

struct Entry : HostObject<Entry> {
  // Both flags start false, so an entry left untouched counts as excluded and without a prefix.
  VARIANT_BOOL prefix = 0, include = 0;
  PAD(3) PAD(4) PAD(5) PAD(6) PAD(7)
  virtual HRESULT get_Prefix(VARIANT_BOOL* v) { return *v = prefix, S_OK; }  // 8
  PAD(9)
  virtual HRESULT get_Include(VARIANT_BOOL* v) { return *v = include, S_OK; }  // 10
};
struct Item;
// Maps an item to its entry. get_Entry is defined after Item, since converting Item* to IUnknown*
// needs the complete type.
struct Definition : HostObject<Definition> {
  std::vector<std::pair<Item*, Entry*>> entries;
  Definition() { answers = MakeGuid("D787B54E-6AD9-4D7F-9B1D-8BCB667F6A46"); }
  PAD(3) PAD(4) PAD(5) PAD(6)
  virtual HRESULT get_Entry(IUnknown* item, IUnknown** entry);  // 7
};
struct Item : HostObject<Item> {
  std::u16string name;
  Definition* definition = nullptr;
  Item() { answers = MakeGuid("79DD6360-268D-47EE-A4FC-384F2CBE1AA5"); }
  virtual HRESULT get_Name(BSTR* out) { return *out = SysAllocString(name.c_str()), S_OK; }  // 3
  PAD(4)
  virtual HRESULT get_Definition(IUnknown** out) {  // 5
    *out = definition;
    // The caller receives a counted reference, so definition must be set before this is called.
    definition->AddRef();
    return S_OK;
  }
};
HRESULT Definition::get_Entry(IUnknown* item, IUnknown** entry) {
  for (auto& e : entries) {
    // Both sides are compared as IUnknown pointers, so the match is by object identity and the
    // first pair wins. An unknown item yields null and E_FAIL.
    if (static_cast<IUnknown*>(e.first) == item) {
      *entry = e.second;
      e.second->AddRef();
      return S_OK;
    }
  }
  *entry = nullptr;
  return E_FAIL;
}
struct Collection : HostObject<Collection> {
  std::vector<IUnknown*> items;
  virtual HRESULT get_Count(LONG* n) { return *n = LONG(items.size()), S_OK; }  // 3
  // The index is zero-based and unchecked: with five items only 0 to 4 are valid. The vector
  // itself holds no references, and the one added here belongs to the caller.
  virtual HRESULT get_Item(LONG i, IUnknown** out) {  // 4
    *out = items[size_t(i)];
    (*out)->AddRef();
    return S_OK;
  }
};
struct Source : HostObject<Source> {
  Collection* collection = nullptr;
  PAD(3) PAD(4) PAD(5)
  virtual HRESULT get_Collection(IUnknown** out) {  // 6
    *out = collection;
    collection->AddRef();
    return S_OK;
  }
};
struct Labels : HostObject<Labels> {
  std::vector<std::u16string> texts;
  virtual HRESULT get_Count(LONG* n) { return *n = LONG(texts.size()), S_OK; }  // 3
  // Also unchecked, so callers must compare with get_Count first; three texts allow 0 to 2. The
  // caller owns the returned string.
  virtual HRESULT get_Label(LONG i, BSTR* out) { return *out = SysAllocString(texts[size_t(i)].c_str()), S_OK; }  // 4
};

struct Marker : HostObject<Marker> {
  double angle = 45;
  Marker() { answers = MakeGuid("E6BDAA7C-4D35-11D0-98BE-00805F7CED21"); }
  PAD(3) PAD(4) PAD(5) PAD(6)
  virtual HRESULT get_Angle(double* a) { return *a = angle, S_OK; }  // 7
  virtual HRESULT put_Angle(double a) { return angle = a, S_OK; }    // 8
};
struct Marker3D : HostObject<Marker3D> {
  double xyz[3] = {1, 2, 3};
  Marker3D() { answers = MakeGuid("773F7276-AEFB-11D5-8112-00C04FA0ADF8"); }
  // Slots 3 to 20 are filled here, which puts get_Angles at 21 and put_Angles at 22.
  PAD(3) PAD(4) PAD(5) PAD(6) PAD(7) PAD(8) PAD(9) PAD(10) PAD(11) PAD(12) PAD(13) PAD(14) PAD(15) PAD(16) PAD(17)
  PAD(18) PAD(19) PAD(20)
  virtual HRESULT get_Angles(double* x, double* y, double* z) { return *x = xyz[0], *y = xyz[1], *z = xyz[2], S_OK; }
  virtual HRESULT put_Angles(double x, double y, double z) { return xyz[0] = x, xyz[1] = y, xyz[2] = z, S_OK; }
};
// Answers its own id but not a marker's, so angles can be reached only by walking its layers.
struct LayeredSymbol : HostObject<LayeredSymbol> {
  std::vector<IUnknown*> layers;
  LayeredSymbol() { answers = MakeGuid("7914E5E4-C892-11D0-8BB6-080009EE4E41"); }
  PAD(3) PAD(4) PAD(5) PAD(6) PAD(7) PAD(8) PAD(9) PAD(10) PAD(11) PAD(12)
  virtual HRESULT get_LayerCount(LONG* n) { return *n = LONG(layers.size()), S_OK; }  // 13
  virtual HRESULT get_Layer(LONG i, IUnknown** out) {  // 14
    *out = layers[size_t(i)];
    (*out)->AddRef();
    return S_OK;
  }
};

// Records the time events: old and new values.
struct TimeSink : HostObject<TimeSink> {
  std::vector<std::pair<VARTYPE, LONG>> olds, news;
  TimeSink() { answers = MakeGuid("E99EC344-6801-4FB4-94D7-05E67D67451D"); }
  virtual HRESULT OnTimeDisplayChanged(IUnknown* display, VARIANT oldValue, VARIANT newValue) {  // 3
    EXPECT_NE(display, nullptr);
    // Only VT_I4 values are stored; other types are recorded with 0, so no object pointer outlives
    // the call.
    olds.emplace_back(oldValue.vt, oldValue.vt == VT_I4 ? oldValue.lVal : 0);
    news.emplace_back(newValue.vt, newValue.vt == VT_I4 ? newValue.lVal : 0);
    return S_OK;
  }
};

struct Names : ::testing::Test {
  display_test::ScratchRegistry registry;
  // Members are initialised in declaration order, so the scratch registry exists before the
  // display is created.
  IUnknown* unknown = display_test::NewSimpleSkyvane();
  SimpleSkyvane* display = nullptr;
  void SetUp() override {
    IDisplay3DPriv3* priv = nullptr;
    unknown->QueryInterface(__uuidof(IDisplay3DPriv3), reinterpret_cast<void**>(&priv));
    // The reference behind priv is given back right after the cast; display stays valid through
    // unknown until TearDown.
    display = static_cast<SimpleSkyvane*>(priv);
    priv->Release();
  }
  void TearDown() override { unknown->Release(); }
  // Returns copies of the strings, so a result does not depend on later changes to the list.
  std::vector<std::u16string> ListedNames() {
    std::vector<std::u16string> out;
    for (int i = 0; i < display->nameListNames.GetCount(); ++i) out.emplace_back(display->nameListNames[i]->c_str());
    return out;
  }
};

TEST_F(Names, ListStopsWhenTheLabelsRunOutAndSkipsExcludedItems) {
  Entry included, excluded, prefixed;
  included.include = VARIANT_TRUE;
  prefixed.include = VARIANT_TRUE;
  prefixed.prefix = VARIANT_TRUE;
  Definition definition;
  Item a, b, c, d;
  a.name = u"A";
  b.name = u"B";
  c.name = u"C";
  d.name = u"D";
  // All four items share one definition, so their differing treatment comes only from the entry it
  // returns for each.
  for (Item* item : {&a, &b, &c, &d}) item->definition = &definition;
  // c and d share an entry, which leaves the number of labels as the only reason for d to be
  // missing.
  definition.entries = {{&a, &prefixed}, {&b, &excluded}, {&c, &included}, {&d, &included}};
  Collection collection;
  Marker notAnItem;  // answers neither interface: not kept
  // notAnItem sits between a and b to show that it uses up no label: a takes index 0, b index 1
  // and c index 2, which gives c the text "three".
  collection.items = {&a, &notAnItem, &b, &c, &d};
  Source source;
  source.collection = &collection;
  Labels labels;
  labels.texts = {u"one", u"two", u"three"};
  ASSERT_EQ(display->SetNameList(&source, &labels), S_OK);
  // b takes label index 1 without a name; d's index 3 is beyond the labels.
  const std::vector<std::u16string> expected = {u"A: one", u"three"};
  EXPECT_EQ(ListedNames(), expected);
  EXPECT_EQ(display->nameListItems.GetCount(), 2);
  // b was skipped when the list was built, so removing it changes nothing and answers S_FALSE.
  EXPECT_EQ(display->RemoveNameFromList(&b), S_FALSE);
  EXPECT_EQ(display->RemoveNameFromList(&a), S_OK);
  EXPECT_EQ(ListedNames(), std::vector<std::u16string>{u"three"});
  EXPECT_EQ(display->SetNameList(nullptr, &labels), E_INVALIDARG);
  // c is still listed at this point, so the list has to be cleared before the reference counts are
  // checked below.
  EXPECT_EQ(display->ClearNameList(), S_OK);
  EXPECT_TRUE(ListedNames().empty());
  // AddRef returns the new count, so subtracting 1 gives the count before the call, which must be
  // the initial 1.
  for (auto* object : std::vector<IUnknown*>{&a, &b, &c, &d, &definition, &collection, &source, &labels})
    EXPECT_EQ(object->AddRef() - 1, 1u) << "every reference was given back";
}

TEST_F(Names, RotationAnglesOfPlainLayeredAndThreeDimensionalMarkers) {
  // The outputs start at 9 so that the zeros expected below prove they were written.
  double x = 9, y = 9, z = 9;
  Marker plain;
  EXPECT_EQ(display->GetRotationAngles(&plain, &x, &y, &z), S_OK);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  // A plain marker has a single angle, reported as z with x and y at zero.
  EXPECT_EQ(z, 45);
  Marker3D marker3D;
  LayeredSymbol layered;
  // The plain marker comes first, yet the angles read back are 1 and 3 from marker3D, so the
  // search does not settle for the first layer.
  layered.layers = {&plain, &marker3D};
  EXPECT_EQ(display->GetRotationAngles(&layered, &x, &y, &z), S_OK);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(z, 3);
  EXPECT_EQ(display->SetRotationAngles(&layered, 4, 5, 6), S_OK);
  EXPECT_EQ(marker3D.xyz[1], 5);
  // For a plain marker the third argument becomes its angle.
  EXPECT_EQ(display->SetRotationAngles(&plain, 0, 0, 90), S_OK);
  EXPECT_EQ(plain.angle, 90);
  Labels other;  // no symbol interface: zeros
  EXPECT_EQ(display->GetRotationAngles(&other, &x, &y, &z), S_OK);
  EXPECT_EQ(x + y + z, 0);
  EXPECT_EQ(display->GetRotationAngles(nullptr, &x, &y, &z), E_POINTER);
  EXPECT_EQ(display->SetRotationAngles(nullptr, 0, 0, 0), E_POINTER);
}

TEST_F(Names, TimeChangesAreAnnounced) {
  TimeSink sink;
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(static_cast<IConnectionPointContainer*>(display)->FindConnectionPoint(IID_ITimeDisplayEvents, &point), S_OK);
  DWORD cookie = 0;
  // The sink lives on the stack, so it must be unadvised before the test body ends; the display
  // lives on until TearDown.
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  display->put_TimeValue(3);
  display->put_TimeValue(5);
  // This has to be an ASSERT, because the lines below index the second event. That event carries
  // the previous value 3 as old and 5 as new.
  ASSERT_EQ(sink.news.size(), 2u);
  EXPECT_EQ(sink.olds[1], (std::pair<VARTYPE, LONG>{VT_I4, 3}));
  EXPECT_EQ(sink.news[1], (std::pair<VARTYPE, LONG>{VT_I4, 5}));
  LONG value = 0;
  display->get_TimeValue(&value);
  EXPECT_EQ(value, 5);
  // Objects without the time service: empty VARIANTs, nothing kept.
  display->put_TimeObjectA(nullptr);
  EXPECT_EQ(sink.news.back().first, VT_EMPTY);
  // Starting from a non-null pointer shows that the getter itself writes null.
  IUnknown* out = &sink;
  EXPECT_EQ(display->get_TimeObjectA(&out), S_OK);
  EXPECT_EQ(out, nullptr);
  Labels plain;
  display->put_TimeObjectB(&plain);
  // The event still carries the object that was passed in, although the display does not keep it.
  EXPECT_EQ(sink.news.back().first, VT_UNKNOWN);
  EXPECT_EQ(display->timeObjectB, nullptr);  // no clone interface, so no service
  point->Unadvise(cookie);
  point->Release();
  EXPECT_EQ(display->get_TimeValue(nullptr), E_POINTER);
}

}  // namespace
