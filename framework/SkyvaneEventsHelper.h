#pragma once
// SkyvaneEventsHelper: the helper that forwards a display's events to a client.
// So far a creatable COM object that answers IUnknown and IClassID; its
// interfaces come with the work on its subsystem.
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_SkyvaneEventsHelper = MakeGuid("A3304FDF-744A-4895-B675-2CF89A3A9978");

class SkyvaneEventsHelper : public velmar::Unknown {
 public:
  explicit SkyvaneEventsHelper(IUnknown* outer = nullptr);
  ~SkyvaneEventsHelper() override;

  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
};
