/*
 * Tests error objects and the per-thread slot that carries them from the code that fails to the
 * code that reports. A helper builds a filled-in object through ICreateErrorInfo and returns its
 * IErrorInfo side; the tests then store it with SetErrorInfo and fetch it with GetErrorInfo.
 * Storing adds a reference for the thread, and fetching hands that reference over and empties the
 * slot.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/com/ErrorInfo.h"

namespace {

// Returns one reference that the caller must release. The second interface is obtained before the
// first is released, otherwise the object would be gone.
IErrorInfo* MakeError(const char16_t* description) {
  ICreateErrorInfo* create = nullptr;
  EXPECT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription(const_cast<LPOLESTR>(description));
  create->SetSource(const_cast<LPOLESTR>(u"Skyvane"));
  create->SetGUID(IID_IUnknown);
  create->SetHelpContext(7);
  IErrorInfo* info = nullptr;
  EXPECT_EQ(create->QueryInterface(IID_PPV_ARGS(&info)), S_OK);
  create->Release();
  return info;
}

// A missing description becomes "<null>", so a comparison fails with readable text instead of
// dereferencing null.
std::u16string Description(IErrorInfo* info) {
  BSTR text = nullptr;
  EXPECT_EQ(info->GetDescription(&text), S_OK);
  std::u16string result = text ? std::u16string(text) : u"<null>";
  SysFreeString(text);
  return result;
}

TEST(ComErrorInfo, FieldsReadBack) {
  IErrorInfo* info = MakeError(u"layer failed");
  EXPECT_EQ(Description(info), u"layer failed");
  BSTR text = nullptr;
  info->GetSource(&text);
  EXPECT_EQ(std::u16string(text), u"Skyvane");
  SysFreeString(text);
  // The variable still holds the pointer just freed, so a null afterwards proves that the call
  // writes its result even when there is no help file.
  info->GetHelpFile(&text);
  EXPECT_EQ(text, nullptr);  // never set
  GUID g{};
  info->GetGUID(&g);
  EXPECT_EQ(g, IID_IUnknown);
  DWORD context = 0;
  info->GetHelpContext(&context);
  EXPECT_EQ(context, 7u);
  info->Release();
}

TEST(ComErrorInfo, HandedOverOncePerThread) {
  IErrorInfo* info = MakeError(u"first");
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();  // the thread holds its own reference

  std::thread([] {  // another thread sees nothing
    IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
    EXPECT_EQ(none, nullptr);
    IErrorInfo* own = MakeError(u"left behind");
    SetErrorInfo(0, own);  // released when the thread ends (leak check)
    own->Release();
  }).join();

  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(Description(got), u"first");
  got->Release();
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);  // taken: the thread has none now
  EXPECT_EQ(got, nullptr);
}

TEST(ComErrorInfo, SettingReplacesAndNullClears) {
  IErrorInfo* a = MakeError(u"a");
  IErrorInfo* b = MakeError(u"b");
  SetErrorInfo(0, a);
  SetErrorInfo(0, b);
  // The slot keeps its own references, so b stays alive; a was already let go when b replaced it.
  a->Release();
  b->Release();
  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(Description(got), u"b");
  // Fetching emptied the slot, so the object is put back to give the null call something to clear.
  SetErrorInfo(0, got);
  got->Release();
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
}

}  // namespace
