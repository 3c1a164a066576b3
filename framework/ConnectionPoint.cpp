/*
 * Keeps a cookie-numbered list of event sinks for one outgoing interface and lets callers walk it.
 * Advise appends an entry and Unadvise takes it out by cookie. Enumerators read the live array by
 * index, not a copy, so each one raises the point's lock count while it exists. Entries unadvised
 * meanwhile are only marked, keep their sink reference and are swept out when the count falls back
 * to zero.
 */
#include "framework/ConnectionPoint.h"

#include <new>
#include <stdexcept>

namespace velmar {

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID connectionIid)
    : container_(container), iid_(connectionIid) {}

ConnectionPoint::~ConnectionPoint() {
  for (int i = 0; i < sinks_.GetCount(); ++i) {
    if (sinks_[i].sink) sinks_[i].sink->Release();
  }
  sinks_.FreeMemory();
}

HRESULT ConnectionPoint::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IConnectionPoint) return GiveInterface(static_cast<IConnectionPoint*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = nullptr;
  if (!container_) return E_UNEXPECTED;
  return container_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
}

// Cookies count up from 100 and advance only after a successful store: if the first sink gets 100
// and the next cannot be added, the following one gets 101.
HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  // The cookie is already 0 here, so a failed Advise leaves a value that Unadvise rejects.
  if (!sink) return E_POINTER;
  IUnknown* itf = nullptr;
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&itf))) || !itf) return CONNECT_E_CANNOTCONNECT;
  // A sink that could not be stored would never be called: refuse it rather
  // than hand out a cookie for it.
  if (!sinks_.Add(SinkEntry{itf, nextCookie_, 0})) {
    itf->Release();
    return E_OUTOFMEMORY;
  }
  *cookie = nextCookie_++;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  if (cookie == 0) return E_INVALIDARG;
  for (int i = 0; i < sinks_.GetCount(); ++i) {
    SinkEntry& entry = sinks_[i];
    // A marked entry counts as gone, so a second Unadvise with its cookie gets
    // CONNECT_E_NOCONNECTION.
    if (entry.cookie != cookie || entry.removed) continue;
    if (enumerationLockCount_ > 0) {
      entry.removed = 1;
    } else {
      RemoveEntry(i);
    }
    return S_OK;
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  if (sinks_.GetCount() == 0) return OLE_E_NOCONNECTION;
  auto* created = new (std::nothrow) CEnumConnections_(this);
  if (!created) return E_OUTOFMEMORY;
  HRESULT hr = created->InternalQueryInterface(IID_IEnumConnections, reinterpret_cast<void**>(enumerator));
  // Drops the construction reference: after a successful query the caller's reference remains,
  // after a failed one this destroys the enumerator and so ends its enumeration.
  created->InternalRelease();
  return hr;
}

void ConnectionPoint::EndEnumeration() {
  if (enumerationLockCount_ == 0) return;
  if (--enumerationLockCount_ > 0) return;
  // Runs from the end so that a removal moves no entry still to be checked: with 1 and 2 marked, 2
  // goes first and 1 keeps its index.
  for (int i = sinks_.GetCount() - 1; i >= 0; --i) {
    if (sinks_[i].removed) RemoveEntry(i);
  }
}

void ConnectionPoint::RemoveEntry(int index) {
  IUnknown* sink = sinks_[index].sink;
  // A failed shrink keeps the old block; the entry is gone either way.
  sinks_.RemoveAt(index);
  // Released last, so code the sink runs on its release no longer finds the entry in the array.
  if (sink) sink->Release();
}

// ---------------------------------------------------------------- enumerator

CEnumConnections_::CEnumConnections_(ConnectionPoint* point, ULONG position) : position_(position), point_(point) {
  point_->AddRef();
  point_->BeginEnumeration();
}

CEnumConnections_::~CEnumConnections_() {
  try {
    // Must come before the Release below, which may destroy the point.
    point_->EndEnumeration();
  } catch (const std::out_of_range&) {
  }
  point_->Release();
}

HRESULT CEnumConnections_::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IEnumConnections) return GiveInterface(static_cast<IEnumConnections*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT CEnumConnections_::Next(ULONG celt, CONNECTDATA* out, ULONG* fetched) {
  // Without fetched the caller could not learn of a short count, so at most one item may be asked
  // for.
  if (fetched ? !out : (celt > 1 || !out)) return E_POINTER;
  if (fetched) *fetched = 0;
  if (celt == 0) return S_OK;
  ConnectionPoint::SinkArray& sinks = point_->Sinks();
  ULONG copied = 0;
  for (ULONG i = position_; i < ULONG(sinks.GetCount()); ++i) {
    const ConnectionPoint::SinkEntry& entry = sinks[int(i)];
    if (entry.removed || !entry.sink) continue;
    entry.sink->AddRef();
    out[copied].pUnk = entry.sink;
    out[copied].dwCookie = entry.cookie;
    ++copied;
    if (fetched) *fetched = copied;
    if (copied == celt) {
      // Resumes after the last entry copied, which can be further on than celt slots: with entries
      // 100, 101 (marked) and 102, Next(2) from 0 returns 100 and 102 and leaves position 3.
      position_ = i + 1;
      return S_OK;
    }
  }
  position_ = ULONG(sinks.GetCount());
  return S_FALSE;
}

HRESULT CEnumConnections_::Skip(ULONG celt) {
  ConnectionPoint::SinkArray& sinks = point_->Sinks();
  ULONG passed = 0;
  while (passed < celt) {
    if (position_ >= ULONG(sinks.GetCount())) return S_FALSE;
    if (!sinks[int(position_)].removed) ++passed;
    ++position_;
  }
  return S_OK;
}

HRESULT CEnumConnections_::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CEnumConnections_::Clone(IEnumConnections** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  // The clone raises the lock count itself, so marked entries stay in place until both enumerators
  // are closed.
  auto* created = new (std::nothrow) CEnumConnections_(point_, position_);
  if (!created) return E_OUTOFMEMORY;
  *enumerator = static_cast<IEnumConnections*>(created);  // the construction reference
  return S_OK;
}

}  // namespace velmar
