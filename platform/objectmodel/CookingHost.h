#pragma once
// The cooking host's display: an outer object that aggregates the component
// library's display (made by its class id) and answers ICookingHost itself;
// every other interface (ISkyvane3 among them) is the display's. Documents
// read without a viewer hand it to the globe as the globe's display.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_CookingHostDisplay = MakeGuid("EE9CB1E8-02CA-4AEB-9710-457ED88BBFA2");
// The display class it aggregates.
inline constexpr CLSID CLSID_SkyvaneDisplay = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

struct ICookingHost : IUnknown {
  NIMBREL_IID("EAACEC82-F136-4566-B2DF-863918C7D9BD")
};

namespace nimbrel::om {

void RegisterCookingHostClasses();

}  // namespace nimbrel::om
