#pragma once
// GvArray: a drawable list of drawables, drawn in order. The list is the
// object model's array inside; adding or inserting checks that the element
// is a drawable, the replacement of IArray2 does not.
#include "framework/Unknown.h"
#include "overlays/GvInterfaces.h"
#include "platform/objectmodel/Set.h"

inline constexpr CLSID CLSID_GvArray = MakeGuid("E41DE3FE-10AE-44C5-9C8A-A50C2FE51974");

class GvArray : public velmar::Unknown, public IGvDrawable, public IArray, public IArray2 {
 public:
  explicit GvArray(IUnknown* outer = nullptr);
  ~GvArray() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;

  // IGvDrawable: each element's Draw in order (null elements skipped); an
  // element that is not a drawable ends it with E_FAIL.
  HRESULT Draw(IUnknown* context) override;
  // IArray. Without its inner array every operation answers E_FAIL.
  HRESULT get_Count(LONG* count) override;
  HRESULT get_Element(LONG index, IUnknown** element) override;
  HRESULT Add(IUnknown* element) override;
  HRESULT Insert(LONG index, IUnknown* element) override;
  HRESULT Remove(LONG index) override;
  HRESULT RemoveAll() override;
  // IArray2
  HRESULT put_Element(LONG index, IUnknown* element) override;

 private:
  IArray* inner = nullptr;
};
