// Field type names, the key check and the matching of a layer document's
// attribute storage information to the source's fields.
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/StringArray.h"
#include "i3s/SceneLayerWriter.h"

namespace i3s {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// The position is the type code: FieldTypeToName indexes this table and FieldTypeFromName returns
// the index, so reordering entries changes what both report.
constexpr const char16_t* kTypeNames[13] = {
    u"velmarFieldTypeSmallInteger", u"velmarFieldTypeInteger", u"velmarFieldTypeSingle",
    u"velmarFieldTypeDouble",       u"velmarFieldTypeString",  u"velmarFieldTypeDate",
    u"velmarFieldTypeOID",          u"velmarFieldTypeGeometry", u"velmarFieldTypeBlob",
    u"velmarFieldTypeRaster",       u"velmarFieldTypeGUID",    u"velmarFieldTypeGlobalID",
    u"velmarFieldTypeXML"};

String Text(BSTR b) { return b ? String(b, SysStringLen(b)) : String(); }

}  // namespace

// The result and the name are separate answers: an OID field named ROWID gets its type name but
// still returns false. Codes 7 to 9 and those above 12 return false with a null name, as does a
// field called FID whatever its type. A name handed out is the caller's to free.
bool FieldTypeToName(uint32_t typeCode, const char16_t* fieldName, BSTR* name) {
  if (!name) return false;
  *name = nullptr;
  const String field(fieldName);
  if (field.EqualsNoCase(u"FID")) return false;
  if (typeCode == 6 && (field.EqualsNoCase(u"OBJECTID") || field.EqualsNoCase(u"OBJECTID_1"))) return false;
  if (typeCode <= 5 || (typeCode >= 10 && typeCode <= 12)) {
    *name = SysAllocString(kTypeNames[typeCode]);
    return true;
  }
  if (typeCode == 6) *name = SysAllocString(kTypeNames[6]);
  return false;
}

// Ignores case and yields 0 to 12, or -1 for an empty or unknown name. It also recognises codes 7
// to 9, which FieldTypeToName refuses.
int FieldTypeFromName(BString name) {
  if (name.IsEmpty()) return -1;
  const String n(name.View());
  for (int i = 0; i < 13; ++i)
    if (n.EqualsNoCase(kTypeNames[i])) return i;
  return -1;
}

// A key becomes one segment of a store path such as nodes\N\attributes\KEY\0, so separators,
// colons, control characters and the two dot names are refused. Null and empty keys pass, and so
// does "a..b".
bool IsSafeKey(const char16_t* key) {
  if (!key) return true;
  const std::u16string_view k(key);
  if (k == std::u16string_view(u".") || k == std::u16string_view(u"..")) return false;
  for (char16_t c : k)
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/' || c == u':') return false;
  return true;
}

namespace {

// The column's qualified form and its bare column, through the source's
// data set and its workspace's SQL syntax helper when it has one.
void QualifiedForms(IUnknown* source, const String& name, String& qualified, String& column) {
  qualified = name;
  column.Clear();
  Ref<IDataset> dataset = QueryAs<IDataset>(source);
  Ref<IUnknown> workspace;
  if (dataset) dataset->get_Workspace(workspace.put());
  Ref<ISQLSyntax> syntax = QueryAs<ISQLSyntax>(workspace.get());
  if (syntax) {
    BString full(name);
    BSTR db = nullptr, owner = nullptr, table = nullptr, col = nullptr;
    // If parsing fails, column stays empty and qualified stays equal to name; the plain split
    // below is not tried, because this branch returns.
    if (SUCCEEDED(syntax->ParseColumnName(full, &db, &owner, &table, &col))) {
      column = Text(col);
      // Only a name without a table part gets the data set's name in front: POP in data set CITIES
      // becomes CITIES.POP.
      if (SysStringLen(table) == 0) {
        BSTR setName = nullptr;
        dataset->get_Name(&setName);
        if (SysStringLen(setName) > 0) qualified = Text(setName) + u"." + column;
        SysFreeString(setName);
      }
    }
    SysFreeString(db);
    SysFreeString(owner);
    SysFreeString(table);
    SysFreeString(col);
    return;
  }
  // Without a syntax helper the name is split as text, so CITIES.POP gives the column POP. A colon
  // counts only when there is no dot, and a name with neither leaves column empty.
  int dot = name.Find(u'.');
  if (dot < 0) dot = name.Find(u':');
  if (dot >= 0) column = name.Mid(dot + 1);
}

}  // namespace

// Missing or empty storage information is no error: it gives S_OK and two empty lists. An error
// met after the argument checks leaves both outputs null, since they are filled only at the end.
HRESULT ReadAttributeStorageInfo(IUnknown* source, IJSONObject* layerDocument, IStringArray** names,
                                 IStringArray** keys) {
  if (!source || !layerDocument) return E_INVALIDARG;
  if (!names || !keys) return kE_NullOut;
  *names = nullptr;
  *keys = nullptr;
  Ref<IStringArray> nameList, keyList;
  PlinCreateInstance(CLSID_StringArray, nullptr, CLSCTX_INPROC_SERVER, IStringArray::kIID, nameList.put_void());
  PlinCreateInstance(CLSID_StringArray, nullptr, CLSCTX_INPROC_SERVER, IStringArray::kIID, keyList.put_void());
  if (!nameList || !keyList) return E_OUTOFMEMORY;

  HRESULT result = S_OK;
  Ref<IJSONArray> entries;
  BString member(u"attributeStorageInfo");
  LONG entryCount = 0;
  if (layerDocument->GetArray(member, entries.put()) == S_OK && entries) entries->get_Count(&entryCount);
  if (entryCount > 0) {
    Ref<IFeatureClass> table = SourceTableOf(source);
    Ref<IFields> fields;
    result = table ? table->get_Fields(fields.put()) : E_NOINTERFACE;
    if (FAILED(result)) return result;
    std::vector<String> fieldNames;
    LONG fieldCount = 0;
    if (fields) fields->get_FieldCount(&fieldCount);
    for (LONG i = 0; i < fieldCount; ++i) {
      Ref<IField> field;
      BSTR n = nullptr;
      if (SUCCEEDED(fields->get_Field(i, field.put())) && field) field->get_Name(&n);
      // A field that cannot be read is kept as an empty string. It matches no entry, because name
      // and qualified are never empty and an empty column is left out of the comparison.
      fieldNames.push_back(Text(n));
      SysFreeString(n);
    }
    const BString nameKey(u"name"), keyKey(u"key");
    for (LONG e = 0; e < entryCount; ++e) {
      Ref<IJSONObject> entry;
      if (entries->GetObjectAt(e, entry.put()) != S_OK || !entry) continue;
      BSTR raw = nullptr;
      entry->GetString(nameKey, &raw);
      String name = Text(raw);
      SysFreeString(raw);
      if (name.IsEmpty()) continue;
      String qualified, column;
      QualifiedForms(table.get(), name, qualified, column);
      for (const String& field : fieldNames) {
        bool match = name.EqualsNoCase(field) || qualified.EqualsNoCase(field) ||
                     (!column.IsEmpty() && column.EqualsNoCase(field));
        // An OBJECTID_1 entry may also stand for a source field OID. The list then takes the
        // source's name, while other matches keep the document's spelling.
        if (!match && name.EqualsNoCase(u"OBJECTID_1") && field.EqualsNoCase(u"OID")) {
          name = field;
          match = true;
        }
        if (!match) continue;
        BSTR rawKey = nullptr;
        entry->GetString(keyKey, &rawKey);
        const String key = Text(rawKey);
        SysFreeString(rawKey);
        // One refused key fails the whole call and drops the pairs collected so far.
        if (!IsSafeKey(key.c_str())) return E_INVALIDARG;
        // The lists stay parallel: a name matched without a key gets an
        // empty key, and the first field it matches ends its scan.
        BString n(name), k(key);
        nameList->Add(n);
        keyList->Add(k);
        break;
      }
    }
  }
  *names = nameList.detach();
  *keys = keyList.detach();
  return result;
}

}  // namespace i3s
