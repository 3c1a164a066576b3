/*
 * Drives the component categories manager through its COM interface and checks what it leaves in
 * the registry. The fixture creates one manager per test on top of a temporary registry, and the
 * tests register, look for the resulting keys, then unregister and look again. Category
 * descriptions live under their own root key, while a class's categories are subkeys of its CLSID
 * key. The aggregation test makes its own creation call and ignores the fixture's manager.
 */
#include <string>

#include <gtest/gtest.h>

#include "com_test_support.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComponentCategories.h"
#include "platform/com/RegistryText.h"

namespace {

constexpr CLSID kClass = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");
constexpr CATID kCategory = MakeGuid("9D8D6FB1-3A9B-4A2D-8D6E-5B0E3C4A7F11");

// Holds the manager for one test. The base must be set up first, and the manager is released
// before the base is torn down; the null check covers a SetUp whose creation failed.
class ComCategories : public comtest::TemporaryRegistry {
 protected:
  void SetUp() override {
    TemporaryRegistry::SetUp();
    ASSERT_EQ(PlinCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&reg_)), S_OK);
  }
  void TearDown() override {
    if (reg_) reg_->Release();
    TemporaryRegistry::TearDown();
  }
  ICatRegister* reg_ = nullptr;
};

TEST_F(ComCategories, CategoryDescriptionsGoUnderComponentCategories) {
  CATEGORYINFO info{};
  info.catid = kCategory;
  info.lcid = 1033;
  // The source is longer than the description field. Copying 127 characters leaves the zero from
  // info{} in place as terminator, so exactly 127 should be read back.
  std::u16string longName(200, u'n');
  std::char_traits<char16_t>::copy(info.szDescription, longName.c_str(), 127);
  ASSERT_EQ(reg_->RegisterCategories(1, &info), S_OK);
  const std::u16string key = u"Component Categories\\{9D8D6FB1-3A9B-4A2D-8D6E-5B0E3C4A7F11}";
  std::u16string text;
  // The value name is the locale id in hexadecimal: 1033 is 0x409, hence "409".
  ASSERT_TRUE(nimbrel::com::detail::ReadRegistryText(HKEY_CLASSES_ROOT, key, u"409", text));
  EXPECT_EQ(text, std::u16string(127, u'n'));

  CATID id = kCategory;
  ASSERT_EQ(reg_->UnRegisterCategories(1, &id), S_OK);
  EXPECT_FALSE(KeyExists(key));
  EXPECT_EQ(reg_->UnRegisterCategories(1, &id), S_OK);  // already gone
}

TEST_F(ComCategories, ClassCategoriesAreKeysUnderTheClass) {
  CATID ids[2] = {CATID_Programmable, kCategory};
  const std::u16string base = u"CLSID\\{F6D524F9-EA59-4F6C-A470-757BA186F85B}\\Implemented Categories";
  ASSERT_EQ(reg_->RegisterClassImplCategories(kClass, 2, ids), S_OK);
  EXPECT_TRUE(KeyExists(base + u"\\{40FC6ED5-2438-11CF-A3DB-080036F12502}"));
  EXPECT_TRUE(KeyExists(base + u"\\{9D8D6FB1-3A9B-4A2D-8D6E-5B0E3C4A7F11}"));

  // Removing one of two categories must leave the parent key, since the other is still below it.
  ASSERT_EQ(reg_->UnRegisterClassImplCategories(kClass, 1, &ids[1]), S_OK);
  EXPECT_FALSE(KeyExists(base + u"\\{9D8D6FB1-3A9B-4A2D-8D6E-5B0E3C4A7F11}"));
  EXPECT_TRUE(KeyExists(base));
  ASSERT_EQ(reg_->UnRegisterClassImplCategories(kClass, 1, &ids[0]), S_OK);
  EXPECT_FALSE(KeyExists(base));  // emptied, so removed
  EXPECT_TRUE(KeyExists(u"CLSID\\{F6D524F9-EA59-4F6C-A470-757BA186F85B}"));

  ASSERT_EQ(reg_->RegisterClassReqCategories(kClass, 1, &ids[1]), S_OK);
  EXPECT_TRUE(KeyExists(u"CLSID\\{F6D524F9-EA59-4F6C-A470-757BA186F85B}\\Required Categories\\"
                        u"{9D8D6FB1-3A9B-4A2D-8D6E-5B0E3C4A7F11}"));
  ASSERT_EQ(reg_->UnRegisterClassReqCategories(kClass, 1, &ids[1]), S_OK);
  EXPECT_FALSE(KeyExists(u"CLSID\\{F6D524F9-EA59-4F6C-A470-757BA186F85B}\\Required Categories"));
}

TEST_F(ComCategories, ManagerRefusesAggregation) {
  comtest::CountedObject outer;
  // Starts non-null so the later check proves that the failing call cleared it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(PlinCreateInstance(CLSID_StdComponentCategoriesMgr, &outer, CLSCTX_ALL, IID_IUnknown, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
