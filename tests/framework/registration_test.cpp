// Class registration into the registry store: the keys of every class
// record, registering twice, unregistering, categories and the fall-back
// from the machine to the user hive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "framework/ClassMap.h"
#include "framework/Registration.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/ComponentCategories.h"
#include "platform/com/Guid.h"
#include "platform/com/ProgId.h"
#include "settings_test_support.h"

namespace {

using nimbrel::test::SettingsTest;

// Gives the braced form used in key paths, from the COM layer rather than from
// GuidToRegistryString, so the expected text does not depend on the function under test.
std::u16string GuidText(REFGUID guid) { return nimbrel::com::GuidToString(guid); }

// Opens for reading, which does not create a missing key, so a check cannot make itself true.
bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Answers nothing when the key or value is missing or the value is not REG_SZ, so comparing with a
// text also checks the type. A null name reads the key's default value.
std::optional<std::u16string> TextValue(HKEY root, const std::u16string& path, const char16_t* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char16_t buffer[600] = {};
  // The size is in bytes and one character short of the zeroed buffer, so the text is terminated
  // even if the stored data is not. Longer values fail the query and count as missing.
  DWORD size = sizeof(buffer) - sizeof(char16_t);
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::u16string(buffer);
}

// A missing key counts as 0, the same as an empty one; a test that must tell them apart needs
// KeyExists or the count of the parent. An empty path counts the keys directly under the root.
DWORD SubkeyCount(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD count = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  return count;
}

// The server's twelve records (ids and names as its class map has them; the
// factories play no part in registration).
struct ServerTable {
  // Static storage matters: the records built in the constructor point to these ids and names, and
  // the pointers must stay good for as long as a record is used.
  static constexpr struct {
    CLSID clsid;
    const char16_t* name;
  } kClasses[12] = {
      {MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B"), u"Skyvane"},
      {MakeGuid("CAE0885C-7728-4ECA-A339-1B0024932C87"), u"GlobeAdvancedOptions"},
      {MakeGuid("A3304FDF-744A-4895-B675-2CF89A3A9978"), u"SkyvaneEventsHelper"},
      {MakeGuid("DF70D84E-D556-454F-B416-E926A2BFF410"), u"SceneCacheGenerator"},
      {MakeGuid("B2112C59-58B7-4F1B-9384-0FE381280C74"), u"GlobeTileReader"},
      {MakeGuid("C41A00B4-15D4-4A07-BCFB-70CB961DD594"), u"SimpleSkyvane"},
      {MakeGuid("291BC6F9-E9B5-478F-A5F4-864EACEBF6CC"), u"GvContainer"},
      {MakeGuid("E41DE3FE-10AE-44C5-9C8A-A50C2FE51974"), u"GvArray"},
      {MakeGuid("C3D8F9B8-33B6-4A84-8A89-6579A0C3C6D7"), u"GvVertices"},
      {MakeGuid("115C49AF-0CD2-42AA-BECE-9C0F61C9C54F"), u"GvRubberband"},
      {MakeGuid("ABCF0035-38A6-402F-A88A-49017793E11C"), u"GvRubberbandOutline"},
      {MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326"), u"GlobeDocument"},
  };
  ServerTable() {
    // Fills twelve of the thirteen records. The last stays zeroed, and its null clsid is the end
    // mark at which loops over the map stop.
    for (int i = 0; i < 12; ++i)
      entries[i] = velmar::ClassMapEntry{&kClasses[i].clsid, kClasses[i].name, nullptr, {}, i == 11 ? 1u : 0u,
                                         nullptr, velmar::kThreadingApartment, 0};
  }
  // The initializer runs before the constructor body, so the end record is already zero when the
  // others are filled in.
  velmar::ClassMapEntry entries[13] = {};
};

// Each test gets its own server table together with the settings fixture. Map() hands out a
// pointer into that table, so it must not outlive the test object.
class RegistrationTest : public SettingsTest {
 protected:
  // Checks the three groups of keys one class record leaves: the CLSID key, the ProgID without
  // version and the ProgID with it. For Skyvane these names are velmarOrbicon.Skyvane and
  // velmarOrbicon.Skyvane.1. It then asks the COM lookup functions for the same answers, so the
  // keys are also shown to work together.
  static void ExpectRegistered(const velmar::ClassMapEntry& record) {
    const std::u16string name(record.className);
    const std::u16string p = u"velmarOrbicon." + name;
    const std::u16string v = p + u".1";
    const std::u16string k = GuidText(*record.clsid);
    const std::u16string classKey = u"CLSID\\" + k;
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, classKey), p);
    const auto module = TextValue(HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32");
    // Needed before the value is dereferenced below. A failed ASSERT leaves this helper but not
    // the calling test, which goes on to its next step.
    ASSERT_TRUE(module.has_value());
    // The module path depends on where the test binary lies, so its exact text cannot be compared.
    EXPECT_FALSE(module->empty());
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", u"ThreadingModel"),
              std::u16string(u"Apartment"));
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, classKey + u"\\VersionIndependentProgID"), p);
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, classKey + u"\\ProgID"), v);
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, classKey + u"\\TypeLib"),
              std::u16string(u"{CA94C30E-C0C7-4831-9C0B-70D97F8D618E}"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, classKey + u"\\Implemented Categories\\" + GuidText(CATID_Programmable)));
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, p), p);
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, p + u"\\CLSID"), k);
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, p + u"\\CurVer"), v);
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, v), p);
    EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, v + u"\\CLSID"), k);

    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(*record.clsid, &progId), S_OK);
    // The lookup by class id answers the versioned name, while both names lead back to the id in
    // the loop below. The returned string belongs to the caller, hence CoTaskMemFree.
    EXPECT_EQ(std::u16string(progId), v);
    CoTaskMemFree(progId);
    for (const std::u16string& id : {p, v}) {
      CLSID clsid{};
      EXPECT_EQ(CLSIDFromProgID(id.c_str(), &clsid), S_OK);
      EXPECT_EQ(clsid, *record.clsid);
    }
  }
  ServerTable server_;
  const velmar::ClassMapEntry* Map() const { return server_.entries; }
};

TEST_F(RegistrationTest, GuidText) {
  // 32 hex digits, 4 dashes and 2 braces make 38 characters, and the terminator makes 39. A buffer
  // of 38 must therefore be refused.
  char16_t text[39];
  ASSERT_TRUE(velmar::GuidToRegistryString(MakeGuid("0a0b0c0d-0e0f-1011-a2b3-c4d5e6f7f8f9"), text, 39));
  EXPECT_EQ(std::u16string(text), u"{0A0B0C0D-0E0F-1011-A2B3-C4D5E6F7F8F9}");
  EXPECT_FALSE(velmar::GuidToRegistryString(GUID_NULL, text, 38));
}

TEST_F(RegistrationTest, EveryClassOfTheMapIsRegisteredOnceAndRemovedAgain) {
  ASSERT_EQ(velmar::RegisterClassMap(Map()), S_OK);
  for (const velmar::ClassMapEntry* e = Map(); e->clsid; ++e) {
    SCOPED_TRACE(std::string(e->className, e->className + std::char_traits<char16_t>::length(e->className)));
    ExpectRegistered(*e);
  }
  // The store starts without classes, so the count also proves that registration adds no key
  // beyond the twelve.
  EXPECT_EQ(SubkeyCount(HKEY_CLASSES_ROOT, u"CLSID"), 12u);
  // No record of this map describes a category, so the key for categories must not appear.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Component Categories"));
  const DWORD rootKeys = SubkeyCount(HKEY_CLASSES_ROOT, u"");
  EXPECT_EQ(rootKeys, 1u + 24u);  // CLSID and two ProgIDs per class

  // Twice: the same single set.
  ASSERT_EQ(velmar::RegisterClassMap(Map()), S_OK);
  EXPECT_EQ(SubkeyCount(HKEY_CLASSES_ROOT, u"CLSID"), 12u);
  // Equal counts show that the second run reused the keys of the first instead of adding to them.
  EXPECT_EQ(SubkeyCount(HKEY_CLASSES_ROOT, u""), rootKeys);
  for (const velmar::ClassMapEntry* e = Map(); e->clsid; ++e) ExpectRegistered(*e);

  ASSERT_EQ(velmar::UnregisterClassMap(Map()), S_OK);
  EXPECT_EQ(SubkeyCount(HKEY_CLASSES_ROOT, u"CLSID"), 0u);
  // Needed beside the check above, as SubkeyCount would give 0 for a missing CLSID key too. The
  // one remaining key shows that all 24 ProgID keys are gone.
  EXPECT_EQ(SubkeyCount(HKEY_CLASSES_ROOT, u""), 1u);  // the emptied CLSID key
  LPOLESTR progId = nullptr;
  EXPECT_TRUE(FAILED(ProgIDFromCLSID(*Map()[0].clsid, &progId)));
  // Unregistering what is not registered touches nothing and succeeds.
  EXPECT_EQ(velmar::UnregisterClassMap(Map()), S_OK);
}

TEST_F(RegistrationTest, RegisteringAgainRemovesAnOlderPrefix) {
  const velmar::ClassMapEntry& record = Map()[1];
  const std::u16string k = GuidText(*record.clsid);
  const std::u16string name(record.className);
  HKEY key = nullptr;
  DWORD disposition = 0;
  // Sets up what a registration under another prefix would leave. The ProgID value below the class
  // id is the link from which the old names can be found, since the record itself knows just the
  // class name.
  ASSERT_EQ(velmar::CreateRegistryKey(HKEY_CLASSES_ROOT, (u"CLSID\\" + k + u"\\ProgID").c_str(), &key, &disposition),
            ERROR_SUCCESS);
  const std::u16string old = u"olderPrefix." + name + u".1";
  // The size is in bytes and includes the terminator, so it is the length plus one, times two.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(old.c_str()),
                 static_cast<DWORD>((old.size() + 1) * 2));
  RegCloseKey(key);
  // Both old names, with and without the version, get a CLSID subkey, so removing them means
  // deleting a tree and not a single empty key.
  for (const std::u16string& path : {u"olderPrefix." + name, old}) {
    ASSERT_EQ(velmar::CreateRegistryKey(HKEY_CLASSES_ROOT, (path + u"\\CLSID").c_str(), &key, &disposition),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // A table of one record still needs the zeroed record behind it as its end mark.
  const velmar::ClassMapEntry table[] = {record, velmar::ClassMapEntry{}};
  ASSERT_EQ(velmar::RegisterClassMap(table), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"olderPrefix." + name));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, old));
  ExpectRegistered(record);
}

TEST_F(RegistrationTest, CategoriesAndErrorLookupClasses) {
  static const CATID kCategory = MakeGuid("11111111-2222-3333-4444-555555555555");
  static const CLSID kClass = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");
  static const CLSID kLookup = MakeGuid("BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF");
  // The first record has its last field set and is registered as a category; the second is a class
  // that names this category and an error lookup class. The empty record ends the table.
  const velmar::ClassMapEntry table[] = {
      {&kCategory, u"Test Category", nullptr, {&kCategory}, 0, nullptr, 0, 1},
      {&kClass, u"TestClass", nullptr, {&kCategory}, 0, &kLookup, velmar::kThreadingBoth, 0},
      {},
  };
  ASSERT_EQ(velmar::RegisterClassMap(table), S_OK);
  // A category record puts its name into a value called 409 under Component Categories, not into a
  // default value.
  EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, u"Component Categories\\" + GuidText(kCategory), u"409"),
            std::u16string(u"Test Category"));
  const std::u16string classKey = u"CLSID\\" + GuidText(kClass);
  EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, classKey + u"\\InprocServer32", u"ThreadingModel"), std::u16string(u"Both"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, classKey + u"\\Implemented Categories\\" + GuidText(kCategory)));
  EXPECT_EQ(TextValue(HKEY_CLASSES_ROOT, classKey + u"\\ExtendedErrors\\" + GuidText(kLookup)),
            std::u16string(u"Error Lookup Service"));

  ASSERT_EQ(velmar::UnregisterClassMap(table), S_OK);
  // Unregistering the table takes away the category key as well as the class key and its ProgID.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Component Categories\\" + GuidText(kCategory)));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, classKey));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"velmarOrbicon.TestClass"));
}

TEST_F(RegistrationTest, MachineKeysFallBackToTheUserForRewrittenPaths) {
  // Makes the path mapper put Side after SOFTWARE\VELMAR, so the path counts as rewritten and
  // qualifies for the fall-back. It is set before the registry is reset below.
  setenv("NIMBREL_INSTALL_REGISTRY_ROOT", "Side", 1);
  // A hive file that cannot be written: a folder in its place.
  ASSERT_TRUE(nimbrel::win::CreateDirectoryTree(WideRoot("registry/HKLM.reg").c_str()));
  nimbrel::win::ResetRegistryForTests();
  HKEY key = nullptr;
  DWORD disposition = 0;
  // The call asks for the machine hive and succeeds, though that hive cannot be written; the check
  // below finds the key in the user hive under SOFTWARE\VELMAR\Side.
  ASSERT_EQ(velmar::CreateRegistryKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VELMAR\\Probe\\Child", &key, &disposition),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"SOFTWARE\\VELMAR\\Side\\Probe\\Child"));
  // Opening and deleting take the same machine path as creating did, so callers need not know in
  // which hive the key ended up.
  ASSERT_EQ(velmar::OpenRegistryKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VELMAR\\Probe", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_TRUE(velmar::DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VELMAR\\Probe"));
  // Deleting Probe also removed the Child key below it.
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"SOFTWARE\\VELMAR\\Side\\Probe"));
  // A path the mapper leaves alone is not retried elsewhere.
  EXPECT_NE(velmar::CreateRegistryKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other\\Probe", &key, &disposition),
            ERROR_SUCCESS);
}

}  // namespace
