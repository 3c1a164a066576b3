#pragma once
// ConnectionPointContainer: the base of a COM class that sources events. It
// owns one ConnectionPoint per outgoing interface, added by the class's
// constructor with AddConnectionPoint.
#include "framework/BaseArray.h"
#include "framework/Unknown.h"
#include "platform/com/ConnectionPoints.h"

namespace velmar {

class ConnectionPointContainer : public Unknown, public IConnectionPointContainer {
 public:
  explicit ConnectionPointContainer(IUnknown* outer = nullptr);
  ~ConnectionPointContainer() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override { return u"ConnectionPointContainer"; }

  // Adds a point for connectionIid; E_OUTOFMEMORY when it cannot be stored.
  HRESULT AddConnectionPoint(REFIID connectionIid);

  HRESULT EnumConnectionPoints(IEnumConnectionPoints** enumerator) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

  // The points in the order they were added (for the class that fires events).
  BaseArray<IConnectionPoint*>& ConnectionPoints() { return points_; }

 private:
  BaseArray<IConnectionPoint*> points_;
};

}  // namespace velmar
