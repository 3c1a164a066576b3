#pragma once
#include "display/ISkyvane3.h"

// The deprecated form of ISkyvane3: the same operations (an implementation of ISkyvane3 fills both,
// the names being shared), with three more slots inserted: 28 and 55 to 56.
struct ISkyvaneDep : IUnknown {
  NIMBREL_IID("D8709526-3B10-49E2-907A-02FB2E21D027")
  NIMBREL_ISKYVANE3_SLOTS_3_TO_27
  virtual HRESULT get_ImageBuffer(void** buffer) = 0;  // 28
  NIMBREL_ISKYVANE3_SLOTS_28_TO_53  // 29 to 54
  virtual HRESULT get_ViewersFrozenDep(VARIANT_BOOL* frozen) = 0;  // 55
  virtual HRESULT put_ViewersFrozenDep(VARIANT_BOOL frozen) = 0;  // 56
  NIMBREL_ISKYVANE3_SLOTS_54_TO_62  // 57 to 65
};
struct ISkyvane2Dep : ISkyvaneDep {
  NIMBREL_IID("2773CD5D-8A85-42B5-9264-A5504BEDD708")
};
struct ISkyvane3Dep : ISkyvane2Dep {
  NIMBREL_IID("37F2DEFA-DB68-4FF5-825D-A4ED869CFBD1")
};
