/*
 * Declares the binary contract of the generator as abstract interfaces that callers reach by id. A
 * method's place in its interface is part of that contract: IUnknown fills slots 0 to 2 and the
 * numbers beside the methods count on from there, so inserting, removing or reordering one breaks
 * callers built against the old table. The second interface of a pair derives from the first and
 * adds no methods, which lets one table answer both ids.
 */
#pragma once
// The interfaces of the cache generator object. Each pair of ids answers one
// table: the status interface and its extension, the generator interface and
// its extension.
#include "platform/com/ComTypes.h"

// Only pointers to these types appear below, so they are declared without pulling in their
// headers.
class ServerMsgMgr;
struct ILayer;
struct ILayerGlobeProperties;
struct IEnvelope;
struct IGeometry;
struct IJSONObject;
struct IPropertySet;
struct ICancelTracker;
using ITrackCancel = ICancelTracker;
struct SAFEARRAY;

struct IGlobeTileGeneratorStatus : IUnknown {
  NIMBREL_IID("542CE3AA-9656-4E53-ABF1-DE6A5432F2C4")
  virtual HRESULT StatusReserved3() = 0;  // 3: S_OK, nothing done
  virtual HRESULT StatusReserved4() = 0;  // 4: S_OK, nothing done
  // Borrowed means that no reference is held, so the caller must keep both objects alive for as
  // long as they may be used.
  virtual HRESULT putref_Messages(IUnknown* messages) = 0;     // 5: borrowed
  virtual HRESULT put_ServerMsgMgr(ServerMsgMgr* manager) = 0;  // 6: borrowed
};
struct IGlobeTileGeneratorStatus1 : IGlobeTileGeneratorStatus {
  NIMBREL_IID("ECABBB9B-61D1-4099-AB31-6AEE70AD8F35")
};

// Derives from IUnknown directly, so its numbering restarts at 3 and it is reached through
// QueryInterface, not by casting an IGlobeTileGenerator pointer.
struct IGlobeTileGeneratorEx : IUnknown {
  NIMBREL_IID("2CF9B883-E302-421D-8C26-9F8E3A8400AA")
  virtual HRESULT get_Object(IUnknown** object) = 0;    // 3
  virtual HRESULT putref_Object(IUnknown* object) = 0;  // 4
};

struct IGlobeTileGenerator : IUnknown {
  NIMBREL_IID("F8DC7B75-4A2E-49D5-88C9-E7C1BD38A8D4")
  virtual HRESULT get_Layer(ILayer** layer) = 0;                                     // 3
  virtual HRESULT putref_Layer(ILayer* layer) = 0;                                   // 4
  virtual HRESULT get_LayerProperties(ILayerGlobeProperties** properties) = 0;       // 5
  virtual HRESULT putref_LayerProperties(ILayerGlobeProperties* properties) = 0;     // 6
  virtual HRESULT get_JobContext(IUnknown** context) = 0;                            // 7
  virtual HRESULT putref_JobContext(IUnknown* context) = 0;                          // 8
  virtual HRESULT GenerateCache() = 0;                                               // 9
  // The resume position methods use the same face, level, row, column order; as all four are LONG,
  // the compiler would not notice a swap.
  virtual HRESULT WriteTile(LONG face, LONG level, LONG row, LONG column, SAFEARRAY** data) = 0;  // 10
  virtual HRESULT GenerateTiles(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel,
                                LONG toLevel, ITrackCancel* trackCancel) = 0;        // 11
  virtual HRESULT get_ResumePosition(LONG* face, LONG* level, LONG* row, LONG* column) = 0;  // 12
  virtual HRESULT put_ResumePosition(LONG face, LONG level, LONG row, LONG column) = 0;      // 13
  virtual HRESULT get_TilesPerCall(LONG* tiles) = 0;                                 // 14
  virtual HRESULT put_TilesPerCall(LONG tiles) = 0;                                  // 15
  virtual HRESULT Exit() = 0;                                                        // 16: does not return
  virtual HRESULT Generate(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                           LONG deleteMode, ITrackCancel* trackCancel) = 0;          // 17
  // Has the same parameter list as GenerateTiles, so a call through the wrong slot would pass
  // without a type error.
  virtual HRESULT DeleteTilesInArea(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel,
                                    LONG toLevel, ITrackCancel* trackCancel) = 0;    // 18
  // Takes a geometry where Generate takes an envelope; the other parameters match.
  virtual HRESULT GenerateInArea(IUnknown* container, LONG layerIndex, IGeometry* geometry, LONG fromLevel,
                                 LONG toLevel, LONG deleteMode, ITrackCancel* trackCancel) = 0;  // 19
  virtual HRESULT get_TilesDone(LONG* tiles) = 0;                                    // 20
  // 21: the job entry; result receives the cook result's JSON text of the
  // scene layer cooks (the caller frees it).
  virtual HRESULT GenerateEx(IUnknown* container, LONG layerIndex, IEnvelope* area, LONG fromLevel, LONG toLevel,
                             LONG deleteMode, ITrackCancel* trackCancel, BSTR options, BSTR* result) = 0;
  virtual HRESULT put_TimeInfo(BSTR timeInfo) = 0;                                   // 22
};
struct IGlobeTileGenerator3 : IGlobeTileGenerator {
  NIMBREL_IID("E2318A63-2434-49AE-8535-985948CDEB28")
};

// A separate table again, so its slots 3 and 4 have nothing to do with those of the generator
// interface.
struct IGlobeTileGeneratorImpl : IUnknown {
  NIMBREL_IID("EF8FC90E-2938-4648-9B59-430159279C5B")
  virtual HRESULT put_Properties(LONG mode, IJSONObject* options) = 0;  // 3
  virtual HRESULT putref_PropertySet(IPropertySet* properties) = 0;     // 4
};
