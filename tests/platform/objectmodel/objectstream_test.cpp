// The object stream: records through a compound file, shared objects, state
// read into an existing object, the version text and document version, and
// damaged or foreign streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/StringArray.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/StreamVersion.h"
#include "platform/windows/Utf.h"
#include "tests/platform/objectmodel/om_test_support.h"

namespace {

using nimbrel::om::Ref;
using omtest::Bstr;

// Needs the classes registered first, which SetUp does. A failed creation is recorded but does not
// stop the test, so the Ref can come back empty.
template <class I>
Ref<I> Create(REFCLSID clsid) {
  Ref<I> p;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, I::kIID, p.put_void()), S_OK);
  return p;
}

// COM promises one fixed pointer per object only for IID_IUnknown, so pointers of different
// interfaces must go through here before they are compared. The reference is released at once: the
// result is good for comparison while the caller still holds the object. The argument must not be
// null.
IUnknown* Id(IUnknown* p) {
  IUnknown* u = nullptr;
  p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u));
  u->Release();
  return u;
}

// Each test gets its own object stream with nothing wrapped yet. Tests attach a stream through
// WrapMemory or putref_Stream, and one test relies on the unwrapped state.
class ObjectStreamTest : public ::testing::Test {
 protected:
  // Registration has to come before creation. The assertion keeps a test body from running with an
  // empty os_.
  void SetUp() override {
    omtest::Register();
    os_ = Create<IObjectStream>(CLSID_ObjectStream);
    ASSERT_TRUE(os_);
  }
  // A fresh memory stream wrapped by the object stream.
  Ref<IStream> WrapMemory() {
    // The caller gets the same stream that os_ writes to, so it can rewind it or look at its
    // bytes.
    Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
    EXPECT_EQ(os_->putref_Stream(s.get()), S_OK);
    return s;
  }
  // Moves only the position. Tests then call putref_Stream again, so that reading starts with an
  // empty table of shared objects and not with the one filled while saving.
  static void Rewind(IStream* s) {
    LARGE_INTEGER zero{};
    ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  }
  static Ref<IPropertySet> NamedSet(const char16_t* value) {
    auto set = Create<IPropertySet>(CLSID_PropertySet);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(value);
    EXPECT_EQ(set->SetProperty(Bstr(u"name"), v), S_OK);
    // This frees the string, so the set must hold its own copy for NameOf to find it later.
    VariantClear(&v);
    return set;
  }
  // Asks for "NAME" although the value was stored as "name", so it also relies on lookup ignoring
  // case. A value that is not a string gives "?", which makes the comparison fail without reading
  // the wrong variant field.
  static std::u16string NameOf(IPropertySet* set) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(set->GetProperty(Bstr(u"NAME"), &v), S_OK);
    std::u16string out = v.vt == VT_BSTR ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"?";
    VariantClear(&v);
    return out;
  }
  Ref<IObjectStream> os_;
};

TEST_F(ObjectStreamTest, CompoundFileRoundTripKeepsSharedObjectsShared) {
  const std::string path = (std::filesystem::path(testing::TempDir()) / "om_values_objects.dat").string();
  const std::u16string wpath = nimbrel::win::Utf8ToUtf16(path);
  auto shared = NamedSet(u"shared");
  auto other = NamedSet(u"other");
  // The list becomes shared, other, shared, null: elements 0 and 2 are one object, and element 3
  // tests a null inside a container.
  auto list = Create<IArray>(CLSID_Array);
  list->Add(shared.get());
  list->Add(other.get());
  list->Add(shared.get());
  list->Add(nullptr);
  {
    Ref<IStorage> storage;
    ASSERT_EQ(StgCreateDocfile(wpath.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED,
                               0, storage.put()),
              S_OK);
    Ref<IStream> stream;
    ASSERT_EQ(storage->CreateStream(u"Layer", 0x1012, 0, 0, stream.put()), S_OK);
    ASSERT_EQ(os_->putref_Stream(stream.get()), S_OK);
    // Through the base library, as the callers write them: the set twice at
    // the top, once more inside the array, and a null object.
    ASSERT_EQ(SaveObject(os_.get(), shared.get()), S_OK);
    ASSERT_EQ(SaveObject(os_.get(), list.get()), S_OK);
    // Written through the method this time, while the calls before used the free function. Both
    // must use the same table, or the set would be stored a second time in full.
    ASSERT_EQ(os_->SaveObject(shared.get()), S_OK);
    ASSERT_EQ(SaveObject(os_.get(), nullptr), S_OK);
    // Both references to the stream are dropped before the commit. The storage was opened as
    // transacted, so without Commit the written records would not reach the file.
    ASSERT_EQ(os_->putref_Stream(nullptr), S_OK);
    stream = Ref<IStream>();
    ASSERT_EQ(storage->Commit(0), S_OK);
  }
  Ref<IStorage> storage;
  ASSERT_EQ(StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED, nullptr, 0,
                           storage.put()),
            S_OK);
  Ref<IStream> stream;
  ASSERT_EQ(storage->OpenStream(u"Layer", nullptr, 0x10, 0, stream.put()), S_OK);
  // A separate reader starts with an empty table, so any sharing found below comes from the
  // records and not from memory of the writing.
  auto reader = Create<IObjectStream>(CLSID_ObjectStream);
  ASSERT_EQ(reader->putref_Stream(stream.get()), S_OK);

  Ref<IPropertySet> first, third;
  Ref<IArray> array;
  Ref<IUnknown> none;
  // Records carry no names, so they must be read in the order they were written: set, array, set,
  // null.
  ASSERT_EQ(LoadObject(reader.get(), IPropertySet::kIID, first.put_void()), S_OK);
  ASSERT_EQ(LoadObject(reader.get(), IArray::kIID, array.put_void()), S_OK);
  ASSERT_EQ(reader->LoadObject(IPropertySet::kIID, nullptr, third.put_void()), S_OK);
  // A null record is a success code of its own, distinct from a failed read.
  EXPECT_EQ(LoadObject(reader.get(), IID_IUnknown, none.put_void()), S_FALSE);
  EXPECT_FALSE(none);

  EXPECT_EQ(NameOf(first.get()), u"shared");
  EXPECT_EQ(Id(first.get()), Id(third.get()));
  LONG n = 0;
  ASSERT_EQ(array->get_Count(&n), S_OK);
  ASSERT_EQ(n, 4);
  Ref<IUnknown> e0, e1, e2, e3;
  // The elements arrive as IUnknown and first is a property set pointer, which is why the checks
  // below compare them through Id.
  array->get_Element(0, e0.put());
  array->get_Element(1, e1.put());
  array->get_Element(2, e2.put());
  array->get_Element(3, e3.put());
  EXPECT_EQ(Id(e0.get()), Id(first.get()));
  EXPECT_EQ(Id(e2.get()), Id(first.get()));
  EXPECT_NE(Id(e1.get()), Id(first.get()));
  EXPECT_EQ(NameOf(nimbrel::om::QueryAs<IPropertySet>(e1.get()).get()), u"other");
  EXPECT_FALSE(e3);
  // The stream is used up: one more read is a short read.
  Ref<IUnknown> extra;
  EXPECT_EQ(LoadObject(reader.get(), IID_IUnknown, extra.put_void()), STG_E_READFAULT);
  // The reader, the stream and the storage let go of the file in turn before it is removed.
  reader->putref_Stream(nullptr);
  stream = Ref<IStream>();
  storage = Ref<IStorage>();
  std::filesystem::remove(path);
}

TEST_F(ObjectStreamTest, ANewWrappedStreamStartsANewSharedTable) {
  auto set = NamedSet(u"again");
  Ref<IStream> a = WrapMemory();
  // If the table outlived the change of stream, the second save would write a short reference to
  // an object that stream b does not contain.
  ASSERT_EQ(os_->SaveObject(set.get()), S_OK);
  Ref<IStream> b = WrapMemory();
  ASSERT_EQ(os_->SaveObject(set.get()), S_OK);
  std::vector<uint8_t> bytesA, bytesB;
  ASSERT_EQ(nimbrel::com::GetMemoryStreamBytes(a.get(), bytesA), S_OK);
  ASSERT_EQ(nimbrel::com::GetMemoryStreamBytes(b.get(), bytesB), S_OK);
  EXPECT_EQ(bytesA, bytesB);  // the full record both times, never a reference
  // A full record has at least a 4-byte tag and a 16-byte class id, which makes 20 bytes.
  ASSERT_GE(bytesA.size(), 20u);
  // The tag is stored with its low byte first, so checking one byte is enough to tell 1 from 2.
  EXPECT_EQ(bytesA[0], 1);  // tag "new object"

  Ref<IStream> s;
  EXPECT_EQ(os_->get_Stream(s.put()), S_OK);
  EXPECT_EQ(s.get(), b.get());
  os_->putref_Stream(nullptr);
  // With nothing wrapped, the getter also clears the pointer it was given, which held stream b
  // until now.
  EXPECT_EQ(os_->get_Stream(s.put()), S_FALSE);
  EXPECT_FALSE(s);
}

TEST_F(ObjectStreamTest, ReplaceObjectReadsStateIntoTheGivenObject) {
  auto written = Create<ILayerCacheSettings>(CLSID_LayerGlobeProperties);
  written->put_DataType(1);
  written->put_CacheFolder(Bstr(u"/caches/dem"));
  written->put_MaxLevel(12);
  Ref<IStream> s = WrapMemory();
  ASSERT_EQ(os_->SaveObject(written.get()), S_OK);
  ASSERT_EQ(os_->SaveObject(written.get()), S_OK);  // a reference the second time
  Rewind(s.get());
  // Wrapping again empties the table, so shared index 0 will mean the object read next, not the
  // one that was written.
  ASSERT_EQ(os_->putref_Stream(s.get()), S_OK);

  auto target = Create<ILayerCacheSettings>(CLSID_LayerGlobeProperties);
  // The record's state goes into the target, and the target takes the record's place in the shared
  // table.
  ASSERT_EQ(os_->ReplaceObject(target.get()), S_OK);
  // Starting values that differ from the expected ones reveal a getter that writes nothing.
  LONG type = -5, level = -5;
  BSTR folder = nullptr;
  target->get_DataType(&type);
  target->get_MaxLevel(&level);
  target->get_CacheFolder(&folder);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(level, 12);
  EXPECT_EQ(std::u16string(folder, SysStringLen(folder)), u"/caches/dem");
  SysFreeString(folder);
  // The reference resolves to the object that took the state.
  Ref<ILayerGlobeProperties> again;
  ASSERT_EQ(os_->LoadObject(ILayerGlobeProperties::kIID, nullptr, again.put_void()), S_OK);
  EXPECT_EQ(Id(again.get()), Id(target.get()));
}

TEST_F(ObjectStreamTest, ReplaceObjectRefusesAnotherClassAndForeignReferences) {
  auto set = NamedSet(u"x");
  Ref<IStream> s = WrapMemory();
  ASSERT_EQ(os_->SaveObject(set.get()), S_OK);
  ASSERT_EQ(os_->SaveObject(set.get()), S_OK);
  ASSERT_EQ(os_->SaveObject(nullptr), S_OK);
  Rewind(s.get());
  ASSERT_EQ(os_->putref_Stream(s.get()), S_OK);
  auto array = Create<IArray>(CLSID_Array);
  // The record holds a property set, so an array cannot take its state.
  EXPECT_EQ(os_->ReplaceObject(array.get()), E_FAIL);
  EXPECT_EQ(os_->ReplaceObject(nullptr), E_POINTER);

  // The refused call may have moved the position, so reading starts over at the first record.
  Rewind(s.get());
  ASSERT_EQ(os_->putref_Stream(s.get()), S_OK);
  auto first = Create<IPropertySet>(CLSID_PropertySet);
  auto second = Create<IPropertySet>(CLSID_PropertySet);
  ASSERT_EQ(os_->ReplaceObject(first.get()), S_OK);
  EXPECT_EQ(os_->ReplaceObject(second.get()), E_FAIL);  // the record names the first one
  // Reaching the null record shows that the refused reference before it was still read to its end.
  EXPECT_EQ(os_->ReplaceObject(second.get()), S_FALSE);  // the null record
  EXPECT_EQ(NameOf(first.get()), u"x");
}

TEST_F(ObjectStreamTest, VersionTextAndDocumentVersion) {
  BSTR text = nullptr;
  ASSERT_EQ(os_->get_FileVersion(&text), S_OK);
  // SysStringLen gives 0 for a null BSTR too, so an unset version may be null or empty.
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
  ASSERT_EQ(os_->put_FileVersion(Bstr(u"10.6")), S_OK);
  ASSERT_EQ(os_->get_FileVersion(&text), S_OK);
  EXPECT_EQ(std::u16string(text, SysStringLen(text)), u"10.6");
  SysFreeString(text);

  Ref<IDocumentVersion> version = os_.As<IDocumentVersion>();
  ASSERT_TRUE(version);
  LONG value = 0;
  ASSERT_EQ(version->get_DocumentVersion(&value), S_OK);
  // A stream that was never given a version reports 370, which maps to the current release.
  EXPECT_EQ(value, 370);
  EXPECT_EQ(PlinStreamGetDocumentVersion(os_.get()), velmarOrvaneVersionCurrent);

  struct Case {
    LONG product;
    velmarOrvaneVersion release;
    LONG saveVersion;  // from the table {-1, -1, -1, 1, 1, 1}
  };
  // The save version depends on the release: 370 and 330 find a 1 here, 320 and 300 find -1.
  const LONG table[] = {-1, -1, -1, 1, 1, 1};
  // 100 maps to the 300 release. It has to stay last, because the check after the loop relies on
  // the version it leaves behind.
  for (const Case& c : {Case{370, velmarOrvaneVersion370, 1}, Case{330, velmarOrvaneVersion330, 1},
                        Case{320, velmarOrvaneVersion320, -1}, Case{100, velmarOrvaneVersion300, -1}}) {
    ASSERT_EQ(version->put_DocumentVersion(c.product), S_OK);
    EXPECT_EQ(PlinStreamGetDocumentVersion(os_.get()), c.release) << c.product;
    EXPECT_EQ(PlinStreamGetSaveVersion(PlinStreamGetDocumentVersion(os_.get()), table), c.saveVersion) << c.product;
  }
  // The stream answers IDocumentVersion for the callers that hold it as a stream.
  Ref<IStream> asStream = os_.As<IStream>();
  EXPECT_EQ(PlinStreamGetDocumentVersion(asStream.get()), velmarOrvaneVersion300);
}

TEST_F(ObjectStreamTest, UnregisteredClassFailsCleanly) {
  // A record naming a class nobody registered, as a foreign file would.
  const CLSID foreign = MakeGuid("D1E2F3A4-0000-4000-8000-00000000BEEF");
  // Builds the record by hand: the tag for a new object, the class id, then four bytes in place of
  // the object's state.
  Ref<IStream> s = WrapMemory();
  ASSERT_EQ(PlinStreamWrite(s.get(), uint32_t{1}), S_OK);
  ASSERT_EQ(PlinStreamWrite(s.get(), foreign), S_OK);
  ASSERT_EQ(PlinStreamWrite(s.get(), uint32_t{0xDEADBEEF}), S_OK);
  Rewind(s.get());
  Ref<IUnknown> obj;
  // The error from creating the class comes through unchanged, so a caller can tell an unknown
  // class from damaged data.
  EXPECT_EQ(LoadObject(os_.get(), IID_IUnknown, obj.put_void()), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(obj);

  // The same on a plain stream (class id, then bytes).
  Ref<IStream> plain(nimbrel::com::CreateMemoryStream(&foreign, sizeof foreign), false);
  // A plain stream has no tag, and this one ends right after the class id, so the class must be
  // refused before any state is read.
  EXPECT_EQ(LoadObject(plain.get(), IID_IUnknown, obj.put_void()), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(obj);
}

TEST_F(ObjectStreamTest, TruncatedAndCorruptStreamsFailWithAnHresult) {
  // A valid record sequence: an array holding a property set twice and a
  // string array, then a reference to the array.
  auto list = Create<IArray>(CLSID_Array);
  auto set = NamedSet(u"cut");
  auto names = Create<IStringArray>(CLSID_StringArray);
  names->Add(Bstr(u"a"));
  list->Add(set.get());
  list->Add(names.get());
  // The second mention of the set becomes a reference inside the array, so the cuts below also
  // fall within such a record.
  list->Add(set.get());
  Ref<IStream> s = WrapMemory();
  ASSERT_EQ(os_->SaveObject(list.get()), S_OK);
  ASSERT_EQ(os_->SaveObject(list.get()), S_OK);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(nimbrel::com::GetMemoryStreamBytes(s.get(), bytes), S_OK);

  // Reads two arrays with a fresh reader and returns the first failure. The second read is tried
  // only after the first succeeds, so b must be empty whenever the result is a failure, while a
  // may be set.
  auto readAll = [&](const std::vector<uint8_t>& data) {
    Ref<IStream> in(nimbrel::com::CreateMemoryStream(data.data(), data.size()), false);
    auto reader = Create<IObjectStream>(CLSID_ObjectStream);
    reader->putref_Stream(in.get());
    Ref<IArray> a, b;
    HRESULT hr = reader->LoadObject(IArray::kIID, nullptr, a.put_void());
    if (SUCCEEDED(hr)) hr = reader->LoadObject(IArray::kIID, nullptr, b.put_void());
    if (FAILED(hr)) {
      EXPECT_FALSE(b);
    }
    return hr;
  };
  // The whole sequence has to load, or the failures below would prove nothing about the damage.
  ASSERT_EQ(readAll(bytes), S_OK);
  // Tries each shorter length, from no bytes to all but the last. A cut between the two records
  // lets the first array load and fails on the second.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
    EXPECT_TRUE(FAILED(readAll(prefix))) << "cut at " << cut;
  }

  struct Corrupt {
    const char* what;
    std::vector<uint8_t> data;
  };
  // Each number is four bytes, low byte first: {2, 0, 0, 0, 9, 0, 0, 0} is a reference (tag 2) to
  // shared index 9 while the table is still empty.
  const std::vector<Corrupt> cases = {
      {"unknown tag", {7, 0, 0, 0}},
      {"reference before any object", {2, 0, 0, 0, 0, 0, 0, 0}},
      {"reference past the table", {2, 0, 0, 0, 9, 0, 0, 0}},
      {"empty", {}},
  };
  for (const Corrupt& c : cases) EXPECT_TRUE(FAILED(readAll(c.data))) << c.what;
  // A damaged count inside the array's own bytes (the u32 after its version).
  std::vector<uint8_t> damaged = bytes;
  // Tag, class id and version take 4 + 16 + 2 bytes, so the count starts at byte 22. Setting its
  // lowest and highest bytes turns 3 into 0x7F0000FF, over two thousand million elements, far more
  // than the data can hold.
  damaged[4 + 16 + 2] = 0xFF;
  damaged[4 + 16 + 5] = 0x7F;
  EXPECT_TRUE(FAILED(readAll(damaged)));
}

TEST_F(ObjectStreamTest, WithoutAWrappedStreamEveryCallIsRefused) {
  auto set = NamedSet(u"n");
  char buffer[4];
  // Starts at 7 so that the 0 below proves the count is written even when the read is refused.
  ULONG done = 7;
  EXPECT_EQ(os_->Read(buffer, 4, &done), E_UNEXPECTED);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(os_->SaveObject(set.get()), E_UNEXPECTED);
  Ref<IUnknown> obj;
  EXPECT_EQ(os_->LoadObject(IID_IUnknown, nullptr, obj.put_void()), E_UNEXPECTED);
  EXPECT_EQ(os_->ReplaceObject(set.get()), E_UNEXPECTED);
  // An object that cannot persist itself is refused before anything is written.
  Ref<IStream> s = WrapMemory();
  // An object stream serves here as an object that has no way to persist itself.
  Ref<IObjectStream> notPersistable = Create<IObjectStream>(CLSID_ObjectStream);
  EXPECT_EQ(os_->SaveObject(notPersistable.get()), E_NOINTERFACE);
  STATSTG stat{};
  ASSERT_EQ(os_->Stat(&stat, STATFLAG_NONAME), S_OK);
  // The size comes from the wrapped stream. Zero shows that no tag or class id was written before
  // the refusal.
  EXPECT_EQ(stat.cbSize.QuadPart, 0u);
}

// Callers reach the operations by slot number; a miscounted placeholder
// would send them to the wrong operation.
TEST_F(ObjectStreamTest, SlotsLandWhereCallersCallThem) {
  using PutStream = HRESULT (*)(IObjectStream*, IStream*);
  using PutVersion = HRESULT (*)(IDocumentVersion*, LONG);
  // A COM object begins with a pointer to its table of functions, and each function takes the
  // object as its first argument.
  void** table = *reinterpret_cast<void***>(os_.get());
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  // IUnknown fills slots 0 to 2, and the sequential stream and stream operations fill 3 to 13, so
  // 14 is the first slot after IStream.
  ASSERT_EQ(reinterpret_cast<PutStream>(table[14])(os_.get(), s.get()), S_OK);
  Ref<IStream> got;
  os_->get_Stream(got.put());
  EXPECT_EQ(got.get(), s.get());
  Ref<IDocumentVersion> version = os_.As<IDocumentVersion>();
  void** vtable = *reinterpret_cast<void***>(version.get());
  // This interface has its own table, in which slot 3 comes right after the three of IUnknown.
  ASSERT_EQ(reinterpret_cast<PutVersion>(vtable[3])(version.get(), 330), S_OK);
  LONG value = 0;
  version->get_DocumentVersion(&value);
  EXPECT_EQ(value, 330);
}

}  // namespace
