#pragma once
// ConnectionPoint: the advised sinks of one outgoing interface, with their
// cookies; and CEnumConnections_, the enumerator over them. While an
// enumerator is open, Unadvise only marks its entry; the last enumerator to
// close removes the marked entries, so that open positions stay valid.
#include "framework/BaseArray.h"
#include "framework/Unknown.h"
#include "platform/com/ConnectionPoints.h"

namespace velmar {

class ConnectionPoint : public Unknown, public IConnectionPoint {
 public:
  struct SinkEntry {
    IUnknown* sink;  // the interface obtained for the connection IID (counted)
    DWORD cookie;
    DWORD removed;   // Unadvise'd while an enumeration was open
  };
  static_assert(sizeof(SinkEntry) == 16, "sink entries are 16 bytes");
  // 4 entries in the first 64 bytes; shrinks with a margin of 64 entries.
  using SinkArray = BaseArray<SinkEntry, 64, 16>;

  static constexpr DWORD kFirstCookie = 100;

  // container is not counted: the container outlives its points.
  ConnectionPoint(IConnectionPointContainer* container, REFIID connectionIid);
  ~ConnectionPoint() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override { return u"ConnectionPoint"; }

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** enumerator) override;

  // Called by each closing connection enumerator.
  void BeginEnumeration() { ++enumerationLockCount_; }
  void EndEnumeration();

  // For the owner that fires events, and for the enumerators.
  SinkArray& Sinks() { return sinks_; }
  const IID& ConnectionIid() const { return iid_; }
  DWORD EnumerationLockCount() const { return enumerationLockCount_; }

 private:
  void RemoveEntry(int index);

  IConnectionPointContainer* container_;
  IID iid_;
  DWORD nextCookie_ = kFirstCookie;
  SinkArray sinks_;
  DWORD enumerationLockCount_ = 0;
};

class CEnumConnections_ : public Unknown, public IEnumConnections {
 public:
  CEnumConnections_(ConnectionPoint* point, ULONG position = 0);
  ~CEnumConnections_() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override { return u"EnumConnections"; }

  HRESULT Next(ULONG celt, CONNECTDATA* out, ULONG* fetched) override;
  HRESULT Skip(ULONG celt) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumConnections** enumerator) override;

 private:
  ULONG position_;
  ConnectionPoint* point_;
};

}  // namespace velmar
