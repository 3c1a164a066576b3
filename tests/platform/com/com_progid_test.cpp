/*
 * Tests the lookup between class ids and ProgIDs, which reads the registry in both directions.
 * Each test starts on a temporary registry and writes just the keys it needs, so a missing entry
 * is really missing. The two directions use separate keys, one under CLSID and one under the
 * ProgID, and neither is derived from the other.
 */
#include <string>

#include <gtest/gtest.h>

#include "com_test_support.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/Guid.h"
#include "platform/com/ProgId.h"

namespace {

using ComProgId = comtest::TemporaryRegistry;

constexpr CLSID kSkyvane = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

TEST_F(ComProgId, BothDirectionsReadTheRegistry) {
  // The two entries differ on purpose: the class names the ProgID ending in .1, while the lookup
  // by name uses the one without it.
  SetDefault(u"CLSID\\{F6D524F9-EA59-4F6C-A470-757BA186F85B}\\ProgID", u"velmarOrbicon.Skyvane.1");
  SetDefault(u"velmarOrbicon.Skyvane\\CLSID", u"{f6d524f9-ea59-4f6c-a470-757ba186f85b}");

  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(kSkyvane, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"velmarOrbicon.Skyvane.1");
  CoTaskMemFree(progId);

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"velmarOrbicon.Skyvane", &clsid), S_OK);
  EXPECT_EQ(clsid, kSkyvane);
  // Reset between lookups so that a result left from the previous call cannot pass.
  clsid = GUID_NULL;
  ASSERT_EQ(CLSIDFromProgID(u"VELMARORBICON.SKYVANE", &clsid), S_OK);  // key names ignore case
  EXPECT_EQ(clsid, kSkyvane);
  clsid = GUID_NULL;
  ASSERT_EQ(CLSIDFromString(u"velmarOrbicon.Skyvane", &clsid), S_OK);  // a ProgID as class text
  EXPECT_EQ(clsid, kSkyvane);
}

TEST_F(ComProgId, MissingEntries) {
  LPOLESTR progId = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(ProgIDFromCLSID(kSkyvane, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
  // The class key now exists but has no ProgID below it, which gives the same error as an unknown
  // class.
  SetDefault(u"CLSID\\{F6D524F9-EA59-4F6C-A470-757BA186F85B}", u"no ProgID subkey");
  EXPECT_EQ(ProgIDFromCLSID(kSkyvane, &progId), REGDB_E_CLASSNOTREG);

  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Nobody.Here", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(u"Nobody.Here", &clsid), CO_E_CLASSSTRING);
  // The key is found but its value does not parse; the caller sees the same error as for an
  // unknown name.
  SetDefault(u"Broken.Class\\CLSID", u"not a guid");
  EXPECT_EQ(CLSIDFromProgID(u"Broken.Class", &clsid), CO_E_CLASSSTRING);
}

}  // namespace
