#pragma once
// Component categories and their standard manager over the registry
// (HKEY_CLASSES_ROOT):
//   Component Categories\{catid}            value "<lcid in hex>" (e.g. "409") = description
//   CLSID\{clsid}\Implemented Categories\{catid}
//   CLSID\{clsid}\Required Categories\{catid}
// Removing a class's last category removes the emptied
// "Implemented Categories" / "Required Categories" key as well.
#include "platform/com/ComTypes.h"

struct CATEGORYINFO {
  CATID catid;
  LCID lcid;
  OLECHAR szDescription[128];
};
using LPCATEGORYINFO = CATEGORYINFO*;

struct ICatRegister : IUnknown {
  NIMBREL_IID("0002E012-0000-0000-C000-000000000046")
  virtual HRESULT RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) = 0;
  virtual HRESULT UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) = 0;
  virtual HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
  virtual HRESULT UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
  virtual HRESULT RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
  virtual HRESULT UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
};
inline constexpr IID IID_ICatRegister = ICatRegister::kIID;

// The standard component categories manager; created through
// PlinCreateInstance / CoCreateInstance.
inline constexpr CLSID CLSID_StdComponentCategoriesMgr = MakeGuid("0002E005-0000-0000-C000-000000000046");
// The category of classes that can be driven by automation.
inline constexpr CATID CATID_Programmable = MakeGuid("40FC6ED5-2438-11CF-A3DB-080036F12502");

namespace nimbrel::com {

// The creator registered for CLSID_StdComponentCategoriesMgr (no aggregation).
HRESULT CreateStdComponentCategoriesMgr(IUnknown* outer, REFIID iid, void** ppv);

}  // namespace nimbrel::com
