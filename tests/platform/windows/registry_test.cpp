/*
 * Tests the registry functions against a store that keeps each hive as a text file, HKCU.reg for
 * the current user, in the folder named by NIMBREL_REGISTRY_DIR. The fixture gives each test its
 * own folder, and its helpers move raw bytes so that odd sizes and missing terminators reach the
 * store unchanged. Many tests write through one handle, close it, call ResetRegistryForTests to
 * drop what is held in memory and open the key again, so that the second read has to come from the
 * file. Others write the hive file by hand before the first open, or let two processes write to it
 * at once.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows/Registry.h"
#include "platform/windows/WinError.h"
#include "system_test_folder.h"

namespace {

using nimbrel::win::testing::TempFolder;
using Bytes = std::vector<BYTE>;

// Each test starts from an empty registry, because folder_ is a new member for every test and the
// reset drops what an earlier one left in memory.
class Registry : public ::testing::Test {
 protected:
  // The variable is set before the reset, so nothing loaded afterwards can come from another
  // folder.
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    setenv("NIMBREL_REGISTRY_DIR", folder_.path().c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }
  void TearDown() override {
    nimbrel::win::ResetRegistryForTests();
    unsetenv("NIMBREL_REGISTRY_DIR");
  }

  // Opens the key or creates it together with missing parents, such as Software on first use. root
  // may also be an open key, and path is then relative to it. EXPECT is used because ASSERT cannot
  // leave a function that returns a value; on failure the test is marked failed and goes on. The
  // caller closes the handle.
  HKEY Create(const char16_t* path, REGSAM access = KEY_ALL_ACCESS, HKEY root = HKEY_CURRENT_USER) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS);
    return key;
  }

  // Passes the byte count exactly as given and adds no terminator, and returns the error code so
  // that refusals can be tested.
  static LONG SetRaw(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }

  // Asks for the size with a null buffer first, then reads into a buffer of that size. The 0xCC
  // filling makes bytes that the call reports but does not write show up in a comparison. On an
  // error of the first call, data stays as it was.
  static LONG QueryRaw(HKEY key, const char16_t* name, DWORD& type, Bytes& data) {
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    data.assign(size, 0xCC);
    rc = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    data.resize(size);
    return rc;
  }

  // Gives the text's UTF-16 units as bytes in memory order, so "a" becomes 61 00 on a
  // little-endian machine. The terminator is one unit, hence two zero bytes.
  static Bytes Wide(std::u16string_view text, bool terminate) {
    Bytes out(reinterpret_cast<const BYTE*>(text.data()),
              reinterpret_cast<const BYTE*>(text.data()) + text.size() * 2);
    if (terminate) out.insert(out.end(), {0, 0});
    return out;
  }

  TempFolder folder_;
};

// Callers must cope with values of the wrong type or size, so the store keeps
// whatever was set, and keeps it across a reload from the file.
TEST_F(Registry, ValuesKeepTypeAndBytesExactlyAcrossReopen) {
  struct Case {
    const char16_t* name;
    DWORD type;
    Bytes data;
  };
  // Several sizes contradict their type on purpose, such as a REG_DWORD of 3 or 8 bytes and a
  // REG_SZ of 3. The multi text states its length of 6 units because a plain literal would end at
  // the first embedded NUL.
  const std::vector<Case> cases = {
      {u"dword", REG_DWORD, {1, 2, 3, 4}},
      {u"short dword", REG_DWORD, {7, 0, 0}},
      {u"long dword", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
      {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"text", REG_SZ, Wide(u"C:\\Cache", true)},
      {u"unterminated", REG_SZ, Wide(u"abc", false)},
      {u"odd length", REG_SZ, {'a', 0, 'b'}},
      {u"expand", REG_EXPAND_SZ, Wide(u"%HOME%\\x", true)},
      {u"multi", REG_MULTI_SZ, Wide(std::u16string(u"a\0bc\0\0", 6), false)},
      {u"binary zeros", REG_BINARY, {0, 0, 0, 255, 0}},
      {u"empty", REG_NONE, {}},
      {u"unknown type", 0x1234, {9}},
      {u"string in a dword", REG_SZ, {4, 0, 0, 0}},
  };
  HKEY key = Create(u"Software\\Test");
  for (const auto& c : cases) ASSERT_EQ(SetRaw(key, c.name, c.type, c.data), ERROR_SUCCESS) << nimbrel::win::Utf16ToUtf8(c.name);
  RegCloseKey(key);

  nimbrel::win::ResetRegistryForTests();  // forget everything but the file
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const auto& c : cases) {
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(QueryRaw(key, c.name, type, data), ERROR_SUCCESS) << nimbrel::win::Utf16ToUtf8(c.name);
    EXPECT_EQ(type, c.type) << nimbrel::win::Utf16ToUtf8(c.name);
    EXPECT_EQ(data, c.data) << nimbrel::win::Utf16ToUtf8(c.name);
  }
  RegCloseKey(key);
}

TEST_F(Registry, QueryReportsSizesAndShortBuffers) {
  HKEY key = Create(u"Software\\Sizes");
  const Bytes text = Wide(u"0123456789", true);  // 22 bytes
  ASSERT_EQ(SetRaw(key, u"Path", REG_SZ, text), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // Without a buffer the call succeeds and only reports type and size: ten characters and the NUL,
  // 11 units of 2 bytes.
  EXPECT_EQ(RegQueryValueExW(key, u"Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 22u);

  BYTE small[8];
  size = sizeof small;
  type = 0;
  // A buffer that is too short still yields the type and the full size needed, so a caller can
  // allocate 22 bytes and try again.
  EXPECT_EQ(RegQueryValueExW(key, u"Path", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  BYTE exact[22];
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExW(key, u"Path", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(exact, exact + 22), text);

  size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, small, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size pointer is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExW(key, u"Path", nullptr, nullptr, exact, nullptr), ERROR_INVALID_PARAMETER);

  // The default value answers to both the null and the empty name.
  ASSERT_EQ(SetRaw(key, nullptr, REG_DWORD, {5, 0, 0, 0}), ERROR_SUCCESS);
  Bytes data;
  EXPECT_EQ(QueryRaw(key, u"", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{5, 0, 0, 0}));
  // Deleting by the empty name removes the value that was set by the null name.
  EXPECT_EQ(RegDeleteValueW(key, u""), ERROR_SUCCESS);
  EXPECT_EQ(QueryRaw(key, nullptr, type, data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key, u"Missing"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, KeyNamesIgnoreCaseAndKeepTheirSpelling) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // One call creates all four levels; the disposition tells about the last one.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Velmar\\Nimbrel\\Settings", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(SetRaw(key, u"Max. Memory Usage", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  RegCloseKey(key);

  // Other case and a trailing backslash still lead to the same key, so it is reported as opened
  // and not created.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\VELMAR\\nimbrel\\SETTINGS\\", 0, nullptr, 0, KEY_READ,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  DWORD type;
  Bytes data;
  EXPECT_EQ(QueryRaw(key, u"MAX. MEMORY USAGE", type, data), ERROR_SUCCESS);
  RegCloseKey(key);

  const char16_t* spellings[] = {u"software\\velmar", u"Software\\Velmar\\", u"SOFTWARE\\VELMAR\\NIMBREL\\"};
  for (const char16_t* spelling : spellings) {
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, spelling, 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The spelling of the first creation stays.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\velmar", 0, KEY_READ, &key), ERROR_SUCCESS);
  char16_t name[64];
  // On input the length counts the units the buffer holds, on output the units of the name without
  // its NUL.
  DWORD length = 64;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, length), u"Nimbrel");
  RegCloseKey(key);

  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Velmar\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // key still held the value of a closed handle, so this shows that a failed open overwrites it
  // with null.
  EXPECT_EQ(key, nullptr);
  // Hives are apart.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Velmar", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DeleteKeyRefusesAKeyWithSubkeys) {
  RegCloseKey(Create(u"Software\\Parent\\Child\\Grandchild"));
  // Deletion has to go from the leaf upwards: each key can be deleted only after its last subkey
  // has gone.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Parent\\Child"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"software\\parent\\child\\GRANDCHILD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Parent\\Child\\Grandchild"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Parent\\Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Parent"), ERROR_SUCCESS);

  HKEY key = Create(u"Software\\Tree\\A\\B");
  ASSERT_EQ(SetRaw(key, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  RegCloseKey(key);
  RegCloseKey(Create(u"Software\\Tree\\C"));
  HKEY tree = Create(u"Software\\Tree");
  ASSERT_EQ(SetRaw(tree, u"kept?", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  // Unlike RegDeleteKeyW, this takes A together with its subkey B. C and the value of Tree itself
  // remain, which gives the counts of one and one below.
  EXPECT_EQ(RegDeleteTreeW(tree, u"A"), ERROR_SUCCESS);
  // Both start at 9, a count the tree never has, so an output that is not written would be
  // noticed.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(tree, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(values, 1u);
  // A null subkey empties the key but keeps it.
  EXPECT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyW(tree, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The second deletion removed the subkey C and the value, while the handle to the emptied key
  // still works.
  EXPECT_EQ(subkeys + values, 0u);
  RegCloseKey(tree);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Missing"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, AccessRightsAreEnforced) {
  // Existing gives the enumeration below an entry at index 0 and serves as the subkey that any
  // handle may open.
  RegCloseKey(Create(u"Software\\Rights\\Existing"));
  // One access mask and the operations it must allow; those marked false must give
  // ERROR_ACCESS_DENIED.
  struct Case {
    REGSAM access;
    bool query, set, enumerate, createNew;
  };
  // KEY_READ covers querying and enumerating, KEY_WRITE covers setting and creating, and the last
  // four rows take these rights one at a time. KEY_WOW64_64KEY takes no right away.
  const Case cases[] = {
      {KEY_READ, true, false, true, false},
      {KEY_WRITE, false, true, false, true},
      {KEY_READ | KEY_WRITE, true, true, true, true},
      {KEY_ALL_ACCESS | KEY_WOW64_64KEY, true, true, true, true},
      {KEY_QUERY_VALUE, true, false, false, false},
      {KEY_SET_VALUE, false, true, false, false},
      {KEY_ENUMERATE_SUB_KEYS, false, false, true, false},
      {KEY_CREATE_SUB_KEY, false, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "access 0x" << std::hex << c.access);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Rights", 0, c.access, &key), ERROR_SUCCESS);
    const LONG denied = ERROR_ACCESS_DENIED;
    EXPECT_EQ(SetRaw(key, u"v", REG_DWORD, {1, 0, 0, 0}), c.set ? ERROR_SUCCESS : denied);
    DWORD size = 0;
    const LONG query = RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size);
    // Only a denial is ruled out here. With KEY_READ the value could not be set just before, so
    // the query is allowed but has nothing to find.
    if (c.query) EXPECT_NE(query, denied);
    else EXPECT_EQ(query, denied);
    char16_t name[32];
    DWORD length = 32;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              c.enumerate ? ERROR_SUCCESS : denied);
    // Opening an existing subkey needs no right on the parent; creating one does.
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, u"Existing", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), ERROR_SUCCESS);
    RegCloseKey(child);
    // Each row needs a new name, Newa, Newb and so on. A key left by an earlier row would merely
    // be opened, which needs no right, and the denial would not appear.
    const std::u16string fresh = u"New" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
    EXPECT_EQ(RegCreateKeyExW(key, fresh.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
              c.createNew ? ERROR_SUCCESS : denied);
    RegCloseKey(child);
    // Deleting needs the same right as setting. It also removes v again, so each row starts
    // without the value.
    EXPECT_EQ(RegDeleteValueW(key, u"v"), c.set ? ERROR_SUCCESS : denied);
    RegCloseKey(key);
  }
}

TEST_F(Registry, HandlesAreSmallAndCheckedAfterClose) {
  // Only the low 32 bits are compared, because a predefined handle may be sign-extended when
  // pointers have 64 bits.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) & 0xFFFFFFFFu, 0x80000000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER) & 0xFFFFFFFFu, 0x80000001u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE) & 0xFFFFFFFFu, 0x80000002u);
  HKEY key = Create(u"Software\\Handles");
  // Opened handles stay below 0x80000000 and so cannot be confused with the predefined ones.
  EXPECT_LT(reinterpret_cast<uintptr_t>(key), 0x80000000u);
  HKEY again = Create(u"Software\\Handles");
  // Opening a key twice gives two handles, and closing one must not affect the other.
  EXPECT_NE(key, again);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetRaw(key, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetRaw(again, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);  // the other handle lives on
  EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x7777})), ERROR_INVALID_HANDLE);
  // A predefined key passed through 32 bits still names its hive.
  HKEY truncated = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
  EXPECT_EQ(RegOpenKeyExW(truncated, u"Software\\Handles", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // Closing a predefined key is accepted, although no open call ever returned it.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

TEST_F(Registry, OpenKeyOfADeletedKeyReportsIt) {
  HKEY key = Create(u"Software\\Doomed");
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Doomed"), ERROR_SUCCESS);
  // The handle is still known, hence ERROR_KEY_DELETED and not ERROR_INVALID_HANDLE; it has to be
  // closed like any other.
  EXPECT_EQ(SetRaw(key, u"v", REG_DWORD, {1, 0, 0, 0}), ERROR_KEY_DELETED);
  RegCloseKey(key);
}

TEST_F(Registry, EnumerationAndKeyInfo) {
  HKEY key = Create(u"Software\\Enum");
  // Created out of order, so the enumeration below shows that subkeys come sorted by name and not
  // by time of creation.
  for (const char16_t* sub : {u"beta", u"Alpha", u"gamma-long-name"}) RegCloseKey(Create(sub, KEY_READ, key));
  ASSERT_EQ(SetRaw(key, u"second", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(SetRaw(key, u"first-longest", REG_BINARY, Bytes(40, 1)), ERROR_SUCCESS);

  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    // The call replaces the length with that of the name found, so it has to be set again on each
    // pass.
    DWORD length = 64;
    const LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.emplace_back(name, length);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma-long-name"}));

  char16_t small[5];
  DWORD length = 5;  // "Alpha" needs 6 with the NUL
  EXPECT_EQ(RegEnumKeyExW(key, 0, small, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  char16_t fits[6];
  length = 6;
  // Six units are just enough for "Alpha" and its NUL, while the reported length of 5 leaves the
  // NUL out.
  EXPECT_EQ(RegEnumKeyExW(key, 0, fits, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(length, 5u);

  // Values come in the order they were first set.
  char16_t valueName[32];
  DWORD nameLength = 32, type = 0, size = 0;
  // With a null data pointer the call still reports how many bytes the value has.
  ASSERT_EQ(RegEnumValueW(key, 0, valueName, &nameLength, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(valueName, nameLength), u"second");
  EXPECT_EQ(size, 4u);
  BYTE data[8];
  nameLength = 32;
  size = sizeof data;
  // Value 1 has 40 bytes and the buffer 8, so the call fails but names the size needed.
  EXPECT_EQ(RegEnumValueW(key, 1, valueName, &nameLength, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 40u);
  nameLength = 32;
  EXPECT_EQ(RegEnumValueW(key, 2, valueName, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  DWORD subkeys, maxSub, values, maxName, maxData;
  // Name lengths count units without the NUL: 15 for "gamma-long-name" and 13 for "first-longest".
  // The largest data size is in bytes.
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(maxSub, 15u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 13u);
  EXPECT_EQ(maxData, 40u);
  RegCloseKey(key);
}

TEST_F(Registry, NamesWithSpecialCharactersSurviveTheFile) {
  // Most of these contain characters that the file format uses itself or that would break a line.
  // The value named "@" must stay apart from the default value, which the file writes as a bare @.
  // The last name ends in a character that takes two UTF-16 units.
  const std::u16string names[] = {u"quote\"d", u"per%cent", u"bra]cket", u"new\nline", u"back\\slash", u"@",
                                  u"\u00e9t\u00e9 \u4e2d\U0001F600"};
  const std::u16string keyName = u"Software\\Odd]Key%\"x";
  HKEY key = Create(keyName.c_str());
  Bytes payload{1, 2, 3};
  for (const auto& name : names) ASSERT_EQ(SetRaw(key, name.c_str(), REG_BINARY, payload), ERROR_SUCCESS);
  RegCloseKey(key);
  // Without this the names could be answered from memory and the escaping in the file would not be
  // tested.
  nimbrel::win::ResetRegistryForTests();
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const auto& name : names) {
    DWORD type;
    Bytes data;
    EXPECT_EQ(QueryRaw(key, name.c_str(), type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, payload);
  }
  DWORD values = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  // Finding each name is not enough: the count also shows that no name was split into a second
  // value.
  EXPECT_EQ(values, std::size(names));
  RegCloseKey(key);
}

TEST_F(Registry, ReadsAHandWrittenHiveAndSkipsDamagedLines) {
  {
    // The inner block closes the stream, so the text is on disk before the first open loads the
    // hive.
    std::ofstream file(folder_.Path("HKCU.reg"));
    // A value line holds the name, the type number and the data in hex. 4:2a000000 is a REG_DWORD
    // with the bytes 2a 00 00 00, which is 42. "Broken hex" has only seven digits, so its last
    // byte is incomplete. The carriage returns must not become part of names or data.
    file << "# written by hand\r\n"
            "[Software\\Seeded]\r\n"
            "\"Count\"=4:2a000000\r\n"
            "\"Broken hex\"=4:2a00000\r\n"
            "\"No type\"=:00\r\n"
            "garbage line\r\n"
            "@=1:41004200\r\n";
  }
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\seeded", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type;
  Bytes data;
  EXPECT_EQ(QueryRaw(key, u"Count", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{42, 0, 0, 0}));
  // The default value stands after the damaged lines, so reading it proves that loading went on
  // past them.
  EXPECT_EQ(QueryRaw(key, nullptr, type, data), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(QueryRaw(key, u"Broken hex", type, data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryRaw(key, u"No type", type, data), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

// One key of 40,000 values (a hive of about 800 KB): every value is found by
// any spelling of its name, and the lookup stays right as values go and come.
TEST_F(Registry, AKeyOfManyValuesReadsAndChangesWhole) {
  constexpr int kValues = 40000;
  {
    // Writes the hive directly, which avoids 40,000 separate calls to set a value.
    std::ofstream file(folder_.Path("HKCU.reg"));
    file << "[Software\\Many]\n";
    for (int i = 0; i < kValues; ++i) file << "\"Value" << i << "\"=4:" << "2a000000\n";
    file << "\"value7\"=4:07000000\n";  // a later line of a name replaces the value
  }
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Many", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  DWORD type;
  Bytes data;
  ASSERT_EQ(QueryRaw(key, u"VALUE39999", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{42, 0, 0, 0}));
  ASSERT_EQ(QueryRaw(key, u"Value7", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{7, 0, 0, 0}));
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The extra "value7" line replaced Value7 and did not add an entry, so the count is still
  // 40,000.
  EXPECT_EQ(count, DWORD{kValues});

  // Removing index 100 moves every later value down by one, so lookups by name must follow:
  // Value101 goes from index 101 to 100.
  ASSERT_EQ(RegDeleteValueW(key, u"value100"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"Value100"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetRaw(key, u"VALUE101", REG_DWORD, {9, 0, 0, 0}), ERROR_SUCCESS);  // after the deleted one
  ASSERT_EQ(SetRaw(key, u"Value100", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);  // back, at the end
  char16_t name[32];
  DWORD nameLength = 32;
  ASSERT_EQ(RegEnumValueW(key, 100, name, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // Setting it as VALUE101 changed the data but kept the place and the spelling of the first
  // entry.
  EXPECT_EQ(std::u16string(name), u"Value101");
  nameLength = 32;
  // One value went and one came, so the last index is 39,999 again, and there stands the value
  // that was added anew.
  ASSERT_EQ(RegEnumValueW(key, kValues - 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Value100");
  RegCloseKey(key);

  nimbrel::win::ResetRegistryForTests();  // read back from the file
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Many", 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_EQ(QueryRaw(key, u"value101", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{9, 0, 0, 0}));
  ASSERT_EQ(QueryRaw(key, u"value100", type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
  ASSERT_EQ(QueryRaw(key, u"value39998", type, data), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Registry, GetValueTerminatesTextsAndFiltersTypes) {
  HKEY key = Create(u"Software\\Get");
  // Stored without a terminator, 6 bytes in all; RegGetValueW below must add the NUL and report 8.
  ASSERT_EQ(SetRaw(key, u"raw", REG_SZ, Wide(u"abc", false)), ERROR_SUCCESS);
  ASSERT_EQ(SetRaw(key, u"n", REG_DWORD, {7, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(SetRaw(key, u"short", REG_DWORD, {7, 0}), ERROR_SUCCESS);
  // Set only for this test, so that the text to expand has a known result; it is removed at the
  // end.
  setenv("NIMBREL_TEST_EXPAND", "/opt/x", 1);
  ASSERT_EQ(SetRaw(key, u"exp", REG_EXPAND_SZ, Wide(u"%NIMBREL_TEST_EXPAND%/bin", true)), ERROR_SUCCESS);
  RegCloseKey(key);

  char16_t text[16];
  DWORD size = sizeof text, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"raw", RRF_RT_REG_SZ, &type, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(text), u"abc");
  DWORD n = 0;
  size = sizeof n;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"n", RRF_RT_REG_DWORD, nullptr, &n, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(n, 7u);
  size = sizeof text;
  // The value exists, but its type is not among those asked for.
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"n", RRF_RT_REG_SZ, nullptr, text, &size),
            ERROR_UNSUPPORTED_TYPE);
  size = sizeof n;
  // The type passes the filter this time, but 2 bytes are no DWORD, hence a different error.
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"short", RRF_RT_REG_DWORD, nullptr, &n, &size),
            ERROR_DATATYPE_MISMATCH);
  char16_t path[32];
  size = sizeof path;
  // Asking for REG_SZ also accepts a REG_EXPAND_SZ value. Its variables are replaced on the way,
  // so the type reported is REG_SZ.
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"exp", RRF_RT_REG_SZ, &type, path, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::u16string(path), u"/opt/x/bin");
  unsetenv("NIMBREL_TEST_EXPAND");
}

// Two processes writing into one key at the same time lose nothing.
TEST_F(Registry, TwoWriterProcessesLoseNothing) {
  // The key exists before the fork, so the children only need to open it with KEY_SET_VALUE.
  RegCloseKey(Create(u"Software\\Shared"));
  // Used only as a starting signal: nothing is written to it, and a read returns once every copy
  // of the write end is closed.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  constexpr int kPerWriter = 200;
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      // The child inherited a copy of the write end. If it kept it open, its own read would never
      // see the end of the pipe.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // both start when the parent closes the gate
      // Drops the registry state copied by the fork, so that each child starts from the file as a
      // separate program would.
      nimbrel::win::ResetRegistryForTests();
      HKEY key = nullptr;
      // _exit ends the child without returning into the test runner it was forked from. The codes
      // 2 and 3 tell the parent whether opening or setting failed.
      if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) _exit(2);
      for (int i = 0; i < kPerWriter; ++i) {
        const std::u16string name = nimbrel::win::Utf8ToUtf16("w" + std::to_string(w) + "-" + std::to_string(i));
        // Each value identifies its writer and step, for example w1-5 holds 1005, so mixed-up data
        // is noticed as well as missing data.
        const DWORD value = static_cast<DWORD>(w * 1000 + i);
        if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) !=
            ERROR_SUCCESS)
          _exit(3);
      }
      _exit(0);
    }
  }
  close(gate[0]);
  // Closes the last write end held here, which lets both children start at about the same time.
  close(gate[1]);
  for (pid_t child : children) {
    int status = 0;
    // Both writers must have finished before anything is counted.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  HKEY key;
  // There is no reset before this open, so the parent has to notice by itself that other processes
  // have changed the hive since it created the key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The two sets of names do not overlap, so a writer that overwrote the other's changes would
  // leave fewer than 400.
  EXPECT_EQ(values, 2u * kPerWriter);
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::u16string name = nimbrel::win::Utf8ToUtf16("w" + std::to_string(w) + "-" + std::to_string(i));
      DWORD value = 0, size = 4;
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(w * 1000 + i));
    }
  }
  RegCloseKey(key);
}

TEST_F(Registry, FolderFollowsTheEnvironment) {
  RegCloseKey(Create(u"Software\\HereOnly"));
  TempFolder other;
  // The folder changes without a reset, so the variable must take effect on the next open and not
  // only when a hive is first loaded.
  setenv("NIMBREL_REGISTRY_DIR", other.path().c_str(), 1);
  HKEY key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\HereOnly", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  setenv("NIMBREL_REGISTRY_DIR", folder_.path().c_str(), 1);
  // Back in the first folder the key is found again, so the visit to the other folder did not lose
  // it.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\HereOnly", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
