/*
 * Drives the JSON object, array and reader, the id list and the SQL name parser through their
 * interfaces, checking returned codes as well as results. Make registers the classes before it
 * creates an object, so a test can run alone or in any order. Documents are either built member by
 * member and compared as text, or parsed by a reader and then loaded into an object.
 */
#include <gtest/gtest.h>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/plinthos/BString.h"

namespace {

using nimbrel::om::Ref;

// A failed creation is recorded but does not stop the test, so the returned Ref can be empty.
template <class I>
Ref<I> Make(REFCLSID clsid) {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<I> p;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIID, p.put_void()), S_OK);
  return p;
}

std::string Text(IJSONObject* o) {
  BString t;
  o->ToString(&t);
  return t.ToUtf8();
}

TEST(JsonMembers, BuildsDocumentsInMemberOrder) {
  auto root = Make<IJSONObject>(CLSID_JSONObject);
  auto stats = Make<IJSONObject>(CLSID_JSONObject);
  auto entry = Make<IJSONObject>(CLSID_JSONObject);
  auto array = Make<IJSONArray>(CLSID_JSONArray);
  EXPECT_EQ(stats->AddDouble(BString(u"min"), 1.5), S_OK);
  EXPECT_EQ(stats->AddInt32(BString(u"n"), -3), S_OK);
  EXPECT_EQ(stats->AddString(BString(u"s"), BString(u"\u00e9")), S_OK);
  EXPECT_EQ(entry->AddInt32(BString(u"count"), 2), S_OK);
  EXPECT_EQ(array->AppendObject(entry.get()), S_OK);
  EXPECT_EQ(array->AppendInt32(7), S_OK);
  EXPECT_EQ(entry->AddInt32(BString(u"count"), 9), S_OK);  // copies were taken: the array keeps 2
  EXPECT_EQ(stats->AddArray(BString(u"a"), array.get()), S_OK);
  EXPECT_EQ(root->AddObject(BString(u"stats"), stats.get()), S_OK);
  // The refused call must also leave no "self" member behind, which the text comparison below
  // confirms.
  EXPECT_EQ(root->AddObject(BString(u"self"), root.get()), E_INVALIDARG);
  EXPECT_EQ(Text(root.get()), "{\"stats\":{\"min\":1.5,\"n\":-3,\"s\":\"\xc3\xa9\",\"a\":[{\"count\":2},7]}}");
  // The new value keeps the second place, between "min" and "s", instead of moving to the end.
  EXPECT_EQ(stats->AddInt32(BString(u"n"), 4), S_OK);  // replaces in place
  EXPECT_EQ(Text(stats.get()), "{\"min\":1.5,\"n\":4,\"s\":\"\xc3\xa9\",\"a\":[{\"count\":2},7]}");
}

TEST(JsonMembers, LooksUpArraysAndTextsAndLoadsFromAReader) {
  auto reader = Make<IJSONReader>(CLSID_JSONReader);
  auto doc = Make<IJSONObject>(CLSID_JSONObject);
  EXPECT_EQ(doc->LoadFromReader(reader.get()), E_FAIL);  // nothing read yet
  EXPECT_EQ(reader->ReadFromString(BString(u"{\"a\":[{\"name\":\"x\"},3,\"t\"],\"name\":\"n\",\"num\":1}")), S_OK);
  EXPECT_EQ(doc->LoadFromReader(reader.get()), S_OK);
  Ref<IJSONArray> a;
  EXPECT_EQ(doc->GetArray(BString(u"a"), a.put()), S_OK);
  LONG n = 0;
  a->get_Count(&n);
  EXPECT_EQ(n, 3);
  Ref<IJSONObject> first;
  EXPECT_EQ(a->GetObjectAt(0, first.put()), S_OK);
  BSTR name = nullptr;
  EXPECT_EQ(first->GetString(BString(u"name"), &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"x");
  SysFreeString(name);
  // Index 1 exists but holds the number 3, so the answer is S_FALSE with the old pointer cleared.
  // Index 3 equals the count and is an error.
  EXPECT_EQ(a->GetObjectAt(1, first.put()), S_FALSE);
  EXPECT_FALSE(first);
  EXPECT_EQ(a->GetObjectAt(3, first.put()), E_INVALIDARG);
  // A member of another type gets the same answer as a missing one.
  EXPECT_EQ(doc->GetArray(BString(u"name"), a.put()), S_FALSE);
  EXPECT_EQ(doc->GetArray(BString(u"missing"), a.put()), S_FALSE);
  // The variable still holds the freed pointer from above, so the null check proves that the
  // getter clears it.
  EXPECT_EQ(doc->GetString(BString(u"num"), &name), S_FALSE);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(reader->ReadFromString(BString(u"[1]")), S_OK);
  EXPECT_EQ(doc->LoadFromReader(reader.get()), E_INVALIDARG);  // not an object: unchanged
  EXPECT_EQ(doc->GetString(BString(u"name"), &name), S_OK);
  SysFreeString(name);
}

TEST(SourceTableHelpers, IdListsAndSqlNames) {
  auto ids = Make<IOIDList>(CLSID_OIDList);
  // This is 2 to the power 32, so an id cut to 32 bits would come back as 0.
  ids->Add(0x100000000ll);
  ids->Add(5);
  LONG n = 0;
  ids->get_Count(&n);
  EXPECT_EQ(n, 2);
  LONGLONG v = 0;
  EXPECT_EQ(ids->get_Item(0, &v), S_OK);
  EXPECT_EQ(v, 0x100000000ll);
  EXPECT_EQ(ids->get_Item(2, &v), E_INVALIDARG);
  auto sql = Make<ISQLSyntax>(CLSID_SqlWorkspace);
  // Names are split from the right into column, table and owner, and what remains is the database,
  // dots included: "x.db.owner.lakes.area" gives "x.db".
  struct Case {
    const char16_t* full;
    const char16_t *db, *owner, *table, *column;
  } cases[] = {
      {u"db.owner.lakes.area", u"db", u"owner", u"lakes", u"area"},
      {u"lakes.area", u"", u"", u"lakes", u"area"},
      {u"area", u"", u"", u"", u"area"},
      {u"x.db.owner.lakes.area", u"x.db", u"owner", u"lakes", u"area"},
      {u"", u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    BSTR db = nullptr, owner = nullptr, table = nullptr, column = nullptr;
    EXPECT_EQ(sql->ParseColumnName(BString(c.full), &db, &owner, &table, &column), S_OK);
    // Treats a null BSTR and an empty one alike, so either may stand for an absent part.
    auto s = [](BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); };
    EXPECT_EQ(s(db), c.db);
    EXPECT_EQ(s(owner), c.owner);
    EXPECT_EQ(s(table), c.table);
    EXPECT_EQ(s(column), c.column);
    SysFreeString(db), SysFreeString(owner), SysFreeString(table), SysFreeString(column);
  }
}

}  // namespace
