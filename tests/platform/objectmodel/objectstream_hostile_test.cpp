// Object streams and persisted values from hostile or damaged bytes: a bare
// VT_VARIANT, nesting far deeper than any writer produces, and objects that
// refer to themselves through the shared-object table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Set.h"
#include "platform/plinthos/LoadDepth.h"
#include "platform/plinthos/ObjectStream.h"
#include "tests/platform/objectmodel/om_test_support.h"

namespace {

using nimbrel::om::Ref;

// Little-endian bytes built up in order.
struct Bytes {
  std::string b;
  template <class T>
  Bytes& Put(const T& v) {
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Ref<IStream> Stream() const { return Ref<IStream>(nimbrel::com::CreateMemoryStream(b.data(), b.size()), false); }
};

constexpr uint32_t kTagNew = 1, kTagShared = 2;

class HostileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { omtest::Register(); }
  // The object stream wrapping the bytes.
  static Ref<IObjectStream> Wrap(const Bytes& bytes) {
    Ref<IObjectStream> os;
    EXPECT_EQ(PlinCreateInstance(CLSID_ObjectStream, nullptr, CLSCTX_ALL, IObjectStream::kIID, os.put_void()), S_OK);
    EXPECT_EQ(os->putref_Stream(bytes.Stream().get()), S_OK);
    return os;
  }
};

TEST_F(HostileStreamTest, BareNestedVariantReadsIntoItsOwnVariant) {
  // A property set of one member whose value is VT_VARIANT, then VT_BSTR "abc"
  // (read into 8 bytes of a 24-byte local before, overwriting the stack).
  Bytes b;
  b.Put<uint16_t>(1).Put<uint32_t>(1).Put<uint32_t>(1).Put(u'x');
  b.Put<uint16_t>(VT_VARIANT).Put<uint16_t>(VT_BSTR).Put<uint32_t>(3).Put(u'a').Put(u'b').Put(u'c');
  Ref<IPropertySet> set;
  ASSERT_EQ(PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_ALL, IPropertySet::kIID, set.put_void()), S_OK);
  Ref<IPersistStream> persist = nimbrel::om::QueryAs<IPersistStream>(set.get());
  ASSERT_EQ(persist->Load(b.Stream().get()), S_OK);
  VARIANT v;
  ASSERT_EQ(set->GetProperty(omtest::Bstr(u"x"), &v), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), u"abc");
  VariantClear(&v);

  // A bare VT_VARIANT is no value to write.
  VARIANT bare;
  VariantInit(&bare);
  bare.vt = VT_VARIANT;
  Ref<IStream> out(nimbrel::com::CreateMemoryStream(), false);
  EXPECT_EQ(nimbrel::om::WritePersistedVariant(out.get(), bare), E_INVALIDARG);
}

// n levels of nesting, innermost an I4.
Bytes NestedVariants(int n, bool arrays) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    if (arrays)
      b.Put<uint16_t>(VT_ARRAY | VT_VARIANT).Put<int32_t>(0).Put<uint32_t>(1);
    else
      b.Put<uint16_t>(VT_VARIANT);
  }
  b.Put<uint16_t>(VT_I4).Put<int32_t>(7);
  return b;
}

// n arrays each holding the next, as a plain stream (class id + bytes) or as
// object stream records.
Bytes NestedSets(int n, bool records) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    if (records) b.Put(kTagNew);
    b.Put(CLSID_Array).Put<uint16_t>(1).Put<uint32_t>(1);
  }
  if (records)
    b.Put<uint32_t>(0);
  else
    b.Put(CLSID{});
  return b;
}

TEST_F(HostileStreamTest, NestingBeyondTheLimitFailsAndCreatesNothing) {
  for (bool arrays : {false, true}) {
    SCOPED_TRACE(arrays ? "arrays of one VARIANT" : "bare VT_VARIANT tags");
    VARIANT v;
    EXPECT_EQ(nimbrel::om::ReadPersistedVariant(NestedVariants(100000, arrays).Stream().get(), &v),
              STG_E_DOCFILECORRUPT);
    EXPECT_EQ(v.vt, VT_EMPTY);
    // Nesting well within the limit still reads.
    ASSERT_EQ(nimbrel::om::ReadPersistedVariant(NestedVariants(kMaxLoadDepth / 2, arrays).Stream().get(), &v), S_OK);
    EXPECT_EQ(v.vt, arrays ? VT_ARRAY | VT_VARIANT : VT_I4);
    VariantClear(&v);
  }
  for (bool records : {false, true}) {
    SCOPED_TRACE(records ? "object stream" : "plain stream");
    const auto load = [&](int n) {
      Ref<IUnknown> obj;
      const Bytes bytes = NestedSets(n, records);
      const HRESULT hr = records ? Wrap(bytes)->LoadObject(IID_IUnknown, nullptr, obj.put_void())
                                 : LoadObject(bytes.Stream().get(), IID_IUnknown, obj.put_void());
      EXPECT_EQ(!!obj, SUCCEEDED(hr));
      return hr;
    };
    EXPECT_EQ(load(50000), STG_E_DOCFILECORRUPT);
    EXPECT_EQ(load(kMaxLoadDepth / 2), S_OK);
  }
}

TEST_F(HostileStreamTest, ReferenceToAnObjectStillLoadingIsRefused) {
  // An array whose element is the array itself (shared index 0).
  Bytes self;
  self.Put(kTagNew).Put(CLSID_Array).Put<uint16_t>(1).Put<uint32_t>(1).Put(kTagShared).Put<uint32_t>(0);
  // A property set holding itself as an object value.
  Bytes setSelf;
  setSelf.Put(kTagNew).Put(CLSID_PropertySet).Put<uint16_t>(1).Put<uint32_t>(1).Put<uint32_t>(1).Put(u'p');
  setSelf.Put<uint16_t>(VT_UNKNOWN).Put(kTagShared).Put<uint32_t>(0);
  // An array whose second element's element is the outer array.
  Bytes outer;
  outer.Put(kTagNew).Put(CLSID_Array).Put<uint16_t>(1).Put<uint32_t>(1);
  outer.Put(kTagNew).Put(CLSID_Array).Put<uint16_t>(1).Put<uint32_t>(1).Put(kTagShared).Put<uint32_t>(0);
  for (const Bytes* b : {&self, &setSelf, &outer}) {
    Ref<IUnknown> obj;
    EXPECT_EQ(Wrap(*b)->LoadObject(IID_IUnknown, nullptr, obj.put_void()), E_FAIL);
    EXPECT_FALSE(obj);
  }
  // A reference to an object read whole is still shared: [a, a].
  Bytes twice;
  twice.Put(kTagNew).Put(CLSID_Array).Put<uint16_t>(1).Put<uint32_t>(2);
  twice.Put(kTagNew).Put(CLSID_Array).Put<uint16_t>(1).Put<uint32_t>(0).Put(kTagShared).Put<uint32_t>(1);
  Ref<IArray> array;
  ASSERT_EQ(Wrap(twice)->LoadObject(IArray::kIID, nullptr, array.put_void()), S_OK);
  Ref<IUnknown> a, b;
  ASSERT_EQ(array->get_Element(0, a.put()), S_OK);
  ASSERT_EQ(array->get_Element(1, b.put()), S_OK);
  EXPECT_EQ(a.get(), b.get());
}

}  // namespace
