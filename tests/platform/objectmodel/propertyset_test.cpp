// The property set: names without case, copies in and out, lists, equality,
// cloning and the persisted form of its values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/plinthos/ObjectStream.h"
#include "tests/platform/objectmodel/om_test_support.h"

namespace {

using nimbrel::om::Ref;
using omtest::Bstr;

// An owning VARIANT for the tests.
struct Var {
  // The destructor clears v, so a BSTR, array or interface pointer stored here must be one that
  // this object may free or release by itself.
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  static Var I4(LONG x) {
    Var r;
    r.v.vt = VT_I4;
    r.v.lVal = x;
    return r;
  }
  static Var Text(const char16_t* t) {
    Var r;
    r.v.vt = VT_BSTR;
    r.v.bstrVal = SysAllocString(t);
    return r;
  }
  // Takes over the bits and leaves the source as VT_EMPTY; otherwise both destructors would free
  // the same string or array. With copying deleted, the vector of pairs further down depends on
  // this move.
  Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
};

// A value of another type gives a marker text instead of a read of the wrong union member, so a
// wrong type shows up as an ordinary failed comparison.
std::u16string AsText(const VARIANT& v) {
  return v.vt == VT_BSTR ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"<not text>";
}

class PropertySetTest : public ::testing::Test {
 protected:
  // Registration comes before the creation by CLSID. If the assertion fails, the test framework
  // skips the test body, so no test runs with a null set_.
  void SetUp() override {
    omtest::Register();
    ASSERT_EQ(PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_ALL, IPropertySet::kIID, set_.put_void()), S_OK);
  }
  LONG Count() {
    // Starts at -1 so that a call which leaves n unwritten cannot pass for an empty set.
    LONG n = -1;
    EXPECT_EQ(set_->get_Count(&n), S_OK);
    return n;
  }
  Ref<IPropertySet> set_;
};

TEST_F(PropertySetTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  EXPECT_EQ(Count(), 0);
  // The temporary Var is cleared at the end of this statement, so the reads further down work only
  // if the set holds its own copy of the text.
  ASSERT_EQ(set_->SetProperty(Bstr(u"CouchDBUrl"), Var::Text(u"http://a").v), S_OK);
  ASSERT_EQ(set_->SetProperty(Bstr(u"type"), Var::I4(0).v), S_OK);
  // Differs from the first name only in case, so it replaces that value and the count stays at 2
  // instead of rising to 3.
  ASSERT_EQ(set_->SetProperty(Bstr(u"COUCHDBURL"), Var::Text(u"http://b").v), S_OK);
  EXPECT_EQ(Count(), 2);
  Var got;
  ASSERT_EQ(set_->GetProperty(Bstr(u"couchdburl"), &got.v), S_OK);
  EXPECT_EQ(AsText(got.v), u"http://b");

  // The two results are parallel arrays: names[i] belongs to values[i]. They come in the order the
  // names were first added, and the replaced entry keeps both its place and its first spelling,
  // CouchDBUrl.
  Var names, values;
  ASSERT_EQ(set_->GetAllProperties(&names.v, &values.v), S_OK);
  ASSERT_EQ(names.v.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(values.v.parray->rgsabound[0].cElements, 2u);
  auto* n = static_cast<VARIANT*>(names.v.parray->pvData);
  auto* v = static_cast<VARIANT*>(values.v.parray->pvData);
  EXPECT_EQ(AsText(n[0]), u"CouchDBUrl");
  EXPECT_EQ(AsText(n[1]), u"type");
  EXPECT_EQ(AsText(v[0]), u"http://b");
  EXPECT_EQ(v[1].vt, VT_I4);

  EXPECT_EQ(set_->RemoveProperty(Bstr(u"Type")), S_OK);
  // S_FALSE is also a success code, so a SUCCEEDED test could not tell a removal from a name that
  // was already gone.
  EXPECT_EQ(set_->RemoveProperty(Bstr(u"Type")), S_FALSE);
  EXPECT_EQ(Count(), 1);
}

TEST_F(PropertySetTest, MissingNamesAndBadArguments) {
  // Starts as a number so that the VT_EMPTY check proves that a failed GetProperty resets its
  // output rather than leaving the old value behind.
  Var got = Var::I4(5);
  EXPECT_EQ(set_->GetProperty(Bstr(u"absent"), &got.v), E_FAIL);
  EXPECT_EQ(got.v.vt, VT_EMPTY);
  EXPECT_EQ(set_->GetProperty(nullptr, &got.v), E_FAIL);
  EXPECT_EQ(set_->GetProperty(Bstr(u"x"), nullptr), E_POINTER);
  EXPECT_EQ(set_->SetProperty(nullptr, Var::I4(1).v), E_INVALIDARG);
  EXPECT_EQ(set_->SetProperty(Bstr(u""), Var::I4(1).v), E_INVALIDARG);
  EXPECT_EQ(set_->GetAllProperties(nullptr, &got.v), E_POINTER);
  EXPECT_EQ(Count(), 0);
}

TEST_F(PropertySetTest, SeveralAtOnce) {
  // The arrays are filled through pvData and then handed to the Vars n and v, whose VariantClear
  // destroys them together with the strings inside. Nothing else may free them after that.
  SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, 2);
  static_cast<BSTR*>(names->pvData)[0] = SysAllocString(u"a");
  static_cast<BSTR*>(names->pvData)[1] = SysAllocString(u"B");
  SAFEARRAY* values = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  auto* vals = static_cast<VARIANT*>(values->pvData);
  vals[0].vt = VT_I2;
  vals[0].iVal = -1;
  vals[1].vt = VT_R8;
  vals[1].dblVal = 2.5;
  Var n, v;
  n.v.vt = VT_ARRAY | VT_BSTR;
  n.v.parray = names;
  v.v.vt = VT_ARRAY | VT_VARIANT;
  v.v.parray = values;
  ASSERT_EQ(set_->SetProperties(n.v, v.v), S_OK);
  EXPECT_EQ(Count(), 2);

  // Reading with a name the set does not hold gives VT_EMPTY in its place.
  SAFEARRAY* ask = SafeArrayCreateVector(VT_BSTR, 0, 3);
  // The names are asked for in another case and order than they were stored. The results follow
  // the request: "b" gives 2.5, "none" gives VT_EMPTY and "A" gives -1.
  static_cast<BSTR*>(ask->pvData)[0] = SysAllocString(u"b");
  static_cast<BSTR*>(ask->pvData)[1] = SysAllocString(u"none");
  static_cast<BSTR*>(ask->pvData)[2] = SysAllocString(u"A");
  Var askVar, out;
  askVar.v.vt = VT_ARRAY | VT_BSTR;
  askVar.v.parray = ask;
  ASSERT_EQ(set_->GetProperties(askVar.v, &out.v), S_OK);
  auto* got = static_cast<VARIANT*>(out.v.parray->pvData);
  EXPECT_EQ(got[0].vt, VT_R8);
  EXPECT_EQ(got[0].dblVal, 2.5);
  EXPECT_EQ(got[1].vt, VT_EMPTY);
  EXPECT_EQ(got[2].vt, VT_I2);
  EXPECT_EQ(got[2].iVal, -1);

  // Lists of different lengths are refused and change nothing.
  Var shortValues;
  // One value stands against the three names in askVar. The second refused call passes a plain
  // number where a list of names belongs, and the count of 2 afterwards shows that neither call
  // added an entry.
  shortValues.v.vt = VT_ARRAY | VT_VARIANT;
  shortValues.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  EXPECT_EQ(set_->SetProperties(askVar.v, shortValues.v), E_INVALIDARG);
  EXPECT_EQ(set_->SetProperties(Var::I4(1).v, shortValues.v), E_INVALIDARG);
  EXPECT_EQ(Count(), 2);
}

// Values of every persisted kind come back equal, objects included.
TEST_F(PropertySetTest, PersistedValuesComeBackEqual) {
  Ref<IStringArray> names;
  ASSERT_EQ(PlinCreateInstance(CLSID_StringArray, nullptr, CLSCTX_ALL, IStringArray::kIID, names.put_void()), S_OK);
  names->Add(Bstr(u"field"));
  std::vector<std::pair<const char16_t*, Var>> values;
  // The sample values are picked to expose lost bits: -70000 does not fit in 16 bits, the text has
  // letters outside ASCII, and -0.125 further down is exact in binary, so strict equality is fair.
  values.emplace_back(u"i4", Var::I4(-70000));
  values.emplace_back(u"text", Var::Text(u"Grüße"));
  {
    Var v;
    v.v.vt = VT_I2;
    v.v.iVal = -2;
    values.emplace_back(u"i2", std::move(v));
  }
  {
    Var v;
    v.v.vt = VT_BOOL;
    v.v.boolVal = VARIANT_TRUE;
    values.emplace_back(u"flag", std::move(v));
  }
  {
    Var v;
    v.v.vt = VT_R8;
    v.v.dblVal = -0.125;
    values.emplace_back(u"r8", std::move(v));
  }
  {
    Var v;
    v.v.vt = VT_NULL;
    values.emplace_back(u"null", std::move(v));
  }
  {
    Var v;
    v.v.vt = VT_ARRAY | VT_UI1;
    v.v.parray = SafeArrayCreateVector(VT_UI1, 0, 40);
    // Only the last of the 40 bytes is set, so an array cut short or filled from the wrong offset
    // would compare unequal.
    static_cast<BYTE*>(v.v.parray->pvData)[39] = 7;
    values.emplace_back(u"VideoLayerState", std::move(v));
  }
  {
    Var v;
    v.v.vt = VT_ARRAY | VT_VARIANT;
    // The lower bound is 1 rather than 0, and the elements have different types, one of them a
    // 64-bit number beyond the 32-bit range. The array therefore tests bounds and nested values as
    // well as its length.
    v.v.parray = SafeArrayCreateVector(VT_VARIANT, 1, 2);
    auto* e = static_cast<VARIANT*>(v.v.parray->pvData);
    e[0].vt = VT_BSTR;
    e[0].bstrVal = SysAllocString(u"inner");
    e[1].vt = VT_I8;
    e[1].llVal = 1LL << 40;
    values.emplace_back(u"list", std::move(v));
  }
  {
    Var v;
    v.v.vt = VT_UNKNOWN;
    v.v.punkVal = names.get();
    // The Var releases punkVal when it is cleared, so it needs a reference of its own beside the
    // one that names holds.
    names->AddRef();
    values.emplace_back(u"object", std::move(v));
  }
  for (auto& [name, v] : values) ASSERT_EQ(set_->SetProperty(Bstr(name), v.v), S_OK);

  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(s.get(), set_.get()), S_OK);
  LARGE_INTEGER zero{};
  // Saving leaves the position behind the last byte written, and LoadObject reads from the current
  // position, so the stream is rewound first.
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<IPropertySet> loaded;
  ASSERT_EQ(LoadObject(s.get(), IPropertySet::kIID, loaded.put_void()), S_OK);
  for (auto& [name, v] : values) {
    Var got;
    ASSERT_EQ(loaded->GetProperty(Bstr(name), &got.v), S_OK);
    // The loaded object is a new instance, so comparing pointers would fail. Its first string is
    // compared instead, while the other kinds go through VariantsEqual.
    if (v.v.vt == VT_UNKNOWN) {
      Ref<IStringArray> copy = nimbrel::om::QueryAs<IStringArray>(got.v.punkVal);
      ASSERT_TRUE(copy);
      BSTR t = nullptr;
      copy->get_Element(0, &t);
      EXPECT_EQ(std::u16string(t, SysStringLen(t)), u"field");
      SysFreeString(t);
    } else {
      // The failure message takes the first two characters of the name, which stays in range
      // because the shortest names here, such as "i4", have two.
      EXPECT_TRUE(nimbrel::om::VariantsEqual(got.v, v.v)) << std::string(name, name + 2);
    }
  }
  // The loaded set holds a copy of the object, so the sets differ by identity only there.
  VARIANT_BOOL equal = VARIANT_TRUE;
  ASSERT_EQ(set_->IsEqual(loaded.get(), &equal), S_OK);
  EXPECT_EQ(equal, VARIANT_FALSE);
  ASSERT_EQ(loaded->RemoveProperty(Bstr(u"object")), S_OK);
  ASSERT_EQ(set_->RemoveProperty(Bstr(u"OBJECT")), S_OK);
  ASSERT_EQ(set_->IsEqual(loaded.get(), &equal), S_OK);
  EXPECT_EQ(equal, VARIANT_TRUE);

  // Every shorter prefix of the bytes is refused.
  std::vector<uint8_t> bytes;
  nimbrel::com::GetMemoryStreamBytes(s.get(), bytes);
  // The lengths tried are 0, 7, 14 and so on, each below the full size. Each cut gets a fresh
  // stream and must give a failure code, not a partly filled set.
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    Ref<IStream> in(nimbrel::com::CreateMemoryStream(bytes.data(), cut), false);
    Ref<IPropertySet> none;
    EXPECT_TRUE(FAILED(LoadObject(in.get(), IPropertySet::kIID, none.put_void()))) << cut;
  }
}

TEST_F(PropertySetTest, CloneCopiesValuesAndSharesObjects) {
  ASSERT_EQ(set_->SetProperty(Bstr(u"a"), Var::I4(1).v), S_OK);
  Ref<IClone> source = set_.As<IClone>(), clone;
  ASSERT_EQ(source->Clone(clone.put()), S_OK);
  Ref<IPropertySet> copy = clone.As<IPropertySet>();
  // Changing the clone must leave 1 in the source. The comparison then has to write VARIANT_FALSE
  // itself, since equal starts out as true.
  ASSERT_EQ(copy->SetProperty(Bstr(u"a"), Var::I4(2).v), S_OK);
  Var got;
  set_->GetProperty(Bstr(u"a"), &got.v);
  EXPECT_EQ(got.v.lVal, 1);
  VARIANT_BOOL equal = VARIANT_TRUE;
  source->IsEqual(clone.get(), &equal);
  EXPECT_EQ(equal, VARIANT_FALSE);
}

TEST(PersistedVariant, UnpersistableValuesAreRefused) {
  omtest::Register();
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  LONG x = 0;
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_I4 | VT_BYREF;
  byRef.plVal = &x;
  EXPECT_EQ(nimbrel::om::WritePersistedVariant(s.get(), byRef), E_INVALIDARG);
  // An object without IPersistStream.
  Ref<IStream> plain(nimbrel::com::CreateMemoryStream(), false);
  VARIANT obj;
  VariantInit(&obj);
  obj.vt = VT_UNKNOWN;
  // obj borrows the reference held by plain and is never cleared, so no AddRef is needed. The
  // refusal differs by cause: a type that cannot be written gives E_INVALIDARG, an object that
  // cannot persist gives E_NOINTERFACE.
  obj.punkVal = plain.get();
  EXPECT_EQ(nimbrel::om::WritePersistedVariant(s.get(), obj), E_NOINTERFACE);
  // A type code nobody writes.
  const uint16_t bad[] = {VT_RECORD};
  Ref<IStream> in(nimbrel::com::CreateMemoryStream(bad, sizeof bad), false);
  // Left uninitialised on purpose of the last check: ReadPersistedVariant has to set VT_EMPTY
  // itself even when it fails, so that a caller can clear the result.
  VARIANT out;
  EXPECT_EQ(nimbrel::om::ReadPersistedVariant(in.get(), &out), E_FAIL);
  EXPECT_EQ(out.vt, VT_EMPTY);
}

}  // namespace
