/*
 * A client asks an IConnectionPointContainer for the connection point of one outgoing interface,
 * then passes its own sink to Advise. The cookie that comes back is what Unadvise takes to end
 * that connection. The two enumerators walk a container's points and a point's current
 * connections.
 */
#pragma once
// Connection point interfaces (outgoing interfaces of an object), declared
// with their standard ids and slot order. Objects that source events
// implement them; nothing here implements them.
#include "platform/com/ComTypes.h"

struct IConnectionPoint;
// IConnectionPoint points back to its container, which is defined last, so the name has to be
// known before then.
struct IConnectionPointContainer;

// One connection as IEnumConnections reports it: the sink together with the cookie that identifies
// it to Unadvise.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};
using LPCONNECTDATA = CONNECTDATA*;

struct IEnumConnections : IUnknown {
  NIMBREL_IID("B196B287-BAB4-101A-B69C-00AA00341D07")
  virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

// Callers reach these methods by their position in the table, so adding, removing or reordering
// one breaks binaries built against the old layout.
struct IConnectionPoint : IUnknown {
  NIMBREL_IID("B196B286-BAB4-101A-B69C-00AA00341D07")
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  NIMBREL_IID("B196B285-BAB4-101A-B69C-00AA00341D07")
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  NIMBREL_IID("B196B284-BAB4-101A-B69C-00AA00341D07")
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIID;
inline constexpr IID IID_IEnumConnectionPoints = IEnumConnectionPoints::kIID;
inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIID;
inline constexpr IID IID_IEnumConnections = IEnumConnections::kIID;
