/*
 * Holds a list of connection points, one counted reference each, and answers lookups by outgoing
 * interface id or by enumeration. Each point gets an uncounted pointer back to the container, so
 * the two do not keep each other alive in a cycle.
 */
#include "framework/ConnectionPointContainer.h"

#include <new>

#include "framework/ConnectionPoint.h"
#include "framework/Enumerator.h"

namespace velmar {

ConnectionPointContainer::ConnectionPointContainer(IUnknown* outer) : Unknown(outer) {}

ConnectionPointContainer::~ConnectionPointContainer() {
  for (int i = 0; i < points_.GetCount(); ++i) {
    if (points_[i]) points_[i]->Release();
  }
  points_.FreeMemory();
}

HRESULT ConnectionPointContainer::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IConnectionPointContainer) return GiveInterface(static_cast<IConnectionPointContainer*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT ConnectionPointContainer::AddConnectionPoint(REFIID connectionIid) {
  auto* point = new ConnectionPoint(static_cast<IConnectionPointContainer*>(this), connectionIid);
  IConnectionPoint* itf = nullptr;
  HRESULT hr = point->InternalQueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(&itf));
  // The count goes from 1 at construction to 2 after the query and back to 1 here; after a failed
  // query this call destroys the point.
  point->InternalRelease();  // the list holds the only reference
  if (FAILED(hr)) return hr;
  if (!points_.Add(itf)) {
    itf->Release();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  if (points_.GetCount() == 0) return OLE_E_NOCONNECTION;
  ConnectionPointEnumerator* created = nullptr;
  try {
    // The enumerator copies the pointers without references of its own; its reference on this
    // container keeps the points alive.
    created = new ConnectionPointEnumerator(static_cast<IConnectionPointContainer*>(this), points_);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  HRESULT hr = created->InternalQueryInterface(IID_IEnumConnectionPoints, reinterpret_cast<void**>(enumerator));
  created->InternalRelease();
  return hr;
}

HRESULT ConnectionPointContainer::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  for (int i = 0; i < points_.GetCount(); ++i) {
    IID iid;
    // The first match in order of addition wins, so a second point added for the same interface id
    // is not reached here.
    if (points_[i] && SUCCEEDED(points_[i]->GetConnectionInterface(&iid)) && iid == riid) {
      return points_[i]->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(point));
    }
  }
  return E_NOINTERFACE;
}

}  // namespace velmar
