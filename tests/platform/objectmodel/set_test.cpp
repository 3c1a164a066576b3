// The array (set) object and the string array: list operations and their
// persisted forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/MemoryStream.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/plinthos/ObjectStream.h"
#include "tests/platform/objectmodel/om_test_support.h"

namespace {

using nimbrel::om::Ref;
using omtest::Bstr;

// The interface type supplies its own id, so a caller names only the class. A failure is recorded
// without stopping the test, and the returned Ref is then null.
template <class I>
Ref<I> Create(REFCLSID clsid) {
  Ref<I> p;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, I::kIID, p.put_void()), S_OK);
  return p;
}

std::vector<std::u16string> Texts(IStringArray* a) {
  LONG n = 0;
  a->get_Count(&n);
  std::vector<std::u16string> out;
  for (LONG i = 0; i < n; ++i) {
    BSTR t = nullptr;
    EXPECT_EQ(a->get_Element(i, &t), S_OK);
    // The length comes from the BSTR itself, so the copy does not depend on a terminating zero.
    // Each string returned by get_Element belongs to the caller and is freed once copied.
    out.emplace_back(t, SysStringLen(t));
    SysFreeString(t);
  }
  return out;
}

Ref<IStringArray> Words(std::initializer_list<const char16_t*> words) {
  auto a = Create<IStringArray>(CLSID_StringArray);
  for (const char16_t* w : words) a->Add(Bstr(w));
  return a;
}

class SetTest : public ::testing::Test {
 protected:
  void SetUp() override { omtest::Register(); }
};

TEST_F(SetTest, ArrayKeepsOrderRepeatsAndNulls) {
  auto array = Create<IArray>(CLSID_Array);
  auto a = Words({u"a"}), b = Words({u"b"});
  // The list grows as [a], [a, null], [b, a, null], [b, a, null, a]. A null counts as an element,
  // and the same object may appear twice.
  ASSERT_EQ(array->Add(a.get()), S_OK);
  ASSERT_EQ(array->Add(nullptr), S_OK);
  ASSERT_EQ(array->Insert(0, b.get()), S_OK);
  ASSERT_EQ(array->Add(a.get()), S_OK);
  LONG n = 0;
  array->get_Count(&n);
  ASSERT_EQ(n, 4);
  Ref<IUnknown> e;
  array->get_Element(0, e.put());
  EXPECT_EQ(e.get(), static_cast<IUnknown*>(b.get()));
  array->get_Element(2, e.put());
  EXPECT_FALSE(e);

  struct Bad {
    const char* what;
    HRESULT hr;
  };
  // The calls run in order while this table is being built. With four elements, index 4 is already
  // out of range for reading and removing, while the refused insert goes one further, to 5.
  const Bad bad[] = {
      {"element -1", array->get_Element(-1, e.put())},
      {"element 4", array->get_Element(4, e.put())},
      {"insert 5", array->Insert(5, a.get())},
      {"remove 4", array->Remove(4)},
      {"replace 9", Ref<IArray2>(array.As<IArray2>())->put_Element(9, a.get())},
  };
  for (const Bad& c : bad) EXPECT_EQ(c.hr, E_INVALIDARG) << c.what;
  EXPECT_EQ(array->get_Element(0, nullptr), E_POINTER);

  // The null is replaced first, giving [b, a, b, a]. Removing index 0 moves the rest down to [a,
  // b, a], so index 1 now holds b.
  ASSERT_EQ(array.As<IArray2>()->put_Element(2, b.get()), S_OK);
  ASSERT_EQ(array->Remove(0), S_OK);
  array->get_Element(1, e.put());
  EXPECT_EQ(e.get(), static_cast<IUnknown*>(b.get()));
  ASSERT_EQ(array->RemoveAll(), S_OK);
  array->get_Count(&n);
  EXPECT_EQ(n, 0);
}

TEST_F(SetTest, ArrayPersistsItsElementsAndTheObjectStreamKeepsRepeatsShared) {
  auto array = Create<IArray>(CLSID_Array);
  auto a = Words({u"x", u"y"});
  // The same object goes in twice around a null, which lets the two kinds of stream be told apart
  // by comparing elements 0 and 2 after loading.
  array->Add(a.get());
  array->Add(nullptr);
  array->Add(a.get());

  // Through a plain stream each element is its own copy.
  Ref<IStream> plain(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(plain.get(), array.get()), S_OK);
  LARGE_INTEGER zero{};
  plain->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<IArray> copy;
  ASSERT_EQ(LoadObject(plain.get(), IArray::kIID, copy.put_void()), S_OK);
  Ref<IUnknown> e0, e1, e2;
  copy->get_Element(0, e0.put());
  copy->get_Element(1, e1.put());
  copy->get_Element(2, e2.put());
  EXPECT_NE(e0.get(), e2.get());
  EXPECT_FALSE(e1);
  EXPECT_EQ(Texts(nimbrel::om::QueryAs<IStringArray>(e2.get()).get()), (std::vector<std::u16string>{u"x", u"y"}));

  // Through an object stream the repeat is the same object again.
  Ref<IObjectStream> os = Create<IObjectStream>(CLSID_ObjectStream);
  Ref<IStream> bytes(nimbrel::com::CreateMemoryStream(), false);
  os->putref_Stream(bytes.get());
  ASSERT_EQ(SaveObject(os.get(), array.get()), S_OK);
  // The bytes are rewound before being attached again, so the load starts at the first byte
  // written. The same object stream serves both for saving and for loading.
  bytes->Seek(zero, STREAM_SEEK_SET, nullptr);
  os->putref_Stream(bytes.get());
  ASSERT_EQ(LoadObject(os.get(), IArray::kIID, copy.put_void()), S_OK);
  copy->get_Element(0, e0.put());
  copy->get_Element(2, e2.put());
  EXPECT_EQ(e0.get(), e2.get());

  // An element that cannot persist makes the save fail.
  array->Add(os.get());
  Ref<IStream> again(nimbrel::com::CreateMemoryStream(), false);
  // The elements before the last one were saved without trouble above, so this error can only come
  // from the one just added.
  EXPECT_EQ(SaveObject(again.get(), array.get()), E_NOINTERFACE);
}

TEST_F(SetTest, StringArrayOperationsAndPersistence) {
  auto a = Words({u"b"});
  ASSERT_EQ(a->Insert(0, Bstr(u"a")), S_OK);
  // A null string is accepted and still takes a place, which the next call fills. The list goes
  // from [b] to [a, b], then gains a third element that becomes the non-ASCII word.
  ASSERT_EQ(a->Add(nullptr), S_OK);
  ASSERT_EQ(a->put_Element(2, Bstr(u"Größe")), S_OK);
  EXPECT_EQ(Texts(a.get()), (std::vector<std::u16string>{u"a", u"b", u"Größe"}));
  // The count is 3, so inserting at 4 would leave a gap, and index 3 has no element to replace. A
  // failed read must also leave t null, so there is nothing to free.
  EXPECT_EQ(a->Insert(4, Bstr(u"z")), E_INVALIDARG);
  EXPECT_EQ(a->put_Element(3, Bstr(u"z")), E_INVALIDARG);
  BSTR t = nullptr;
  EXPECT_EQ(a->get_Element(-1, &t), E_INVALIDARG);
  EXPECT_EQ(t, nullptr);

  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(s.get(), a.get()), S_OK);
  std::vector<uint8_t> bytes;
  nimbrel::com::GetMemoryStreamBytes(s.get(), bytes);
  Ref<IStream> in(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size()), false);
  Ref<IStringArray> copy;
  ASSERT_EQ(LoadObject(in.get(), IStringArray::kIID, copy.put_void()), S_OK);
  EXPECT_EQ(Texts(copy.get()), Texts(a.get()));
  // Each length below the full size is tried, so a cut inside a count, a length or a character has
  // to be reported as a failure.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Ref<IStream> part(nimbrel::com::CreateMemoryStream(bytes.data(), cut), false);
    Ref<IStringArray> none;
    EXPECT_TRUE(FAILED(LoadObject(part.get(), IStringArray::kIID, none.put_void()))) << cut;
  }

  Ref<IClone> source = a.As<IClone>(), clone;
  ASSERT_EQ(source->Clone(clone.put()), S_OK);
  Ref<IStringArray> c = clone.As<IStringArray>();
  // Emptying the clone must not touch the source, which shows that the two do not share one list.
  c->RemoveAll();
  EXPECT_EQ(Texts(a.get()).size(), 3u);
  ASSERT_EQ(a->Remove(1), S_OK);
  EXPECT_EQ(Texts(a.get()), (std::vector<std::u16string>{u"a", u"Größe"}));
}

}  // namespace

namespace {

TEST_F(SetTest, FeatureIdSetKeepsTheOrderAddedWithoutRepeats) {
  Ref<IFIDSet> set = Create<IFIDSet>(CLSID_FIDSet);
  ASSERT_TRUE(set);
  // An id above the 32-bit range would come back changed if it were narrowed anywhere. Adding it
  // again gives S_FALSE and leaves both the count of 2 and its place at index 0 as they were.
  EXPECT_EQ(set->Add(int64_t{1} << 40), S_OK);
  EXPECT_EQ(set->Add(7), S_OK);
  EXPECT_EQ(set->Add(int64_t{1} << 40), S_FALSE);
  LONG count = 0;
  EXPECT_EQ(set->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  LONGLONG id = 0;
  EXPECT_EQ(set->get_ID(0, &id), S_OK);
  EXPECT_EQ(id, int64_t{1} << 40);
  EXPECT_EQ(set->get_ID(1, &id), S_OK);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(set->get_ID(2, &id), E_INVALIDARG);
  EXPECT_EQ(set->get_ID(-1, &id), E_INVALIDARG);
  EXPECT_EQ(set->get_Count(nullptr), E_POINTER);
  EXPECT_EQ(set->get_ID(0, nullptr), E_POINTER);
}

}  // namespace
