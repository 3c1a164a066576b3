#pragma once
// The engine callback table: the plain functions the engine start-up hands
// the engine managers, in the order of registration. The engine calls them
// from its own threads with the display as context.
//
// Callbacks whose work is not in the build yet answer "nothing done" (false,
// null) so that the engine carries on without them.
#include "display/Heartbeat.h"
#include "platform/orbicon/EngineTypes.h"

bool TileLoadingCallback(bool background, void* context, vozDataSet* dataSet, Tile* node, void** data, int* size,
                         int face, int level, int row, int col, bool* refreshable, bool* hasData, bool* uniform,
                         bool lockHeld);
bool SymbolLoadingCallback(bool background, void* context, gmxiDataSet* dataSet, int count, uint16_t* symbolIds);
bool TextureLoadingCallback(bool background, void* context, gmxiDataSet* dataSet, int count, void** trees);
bool SymbolCleaningCallback(void* context, gmxiDataSet* dataSet, int count, uint16_t* symbolIds);
bool TextureCleaningCallback(void* context, gmxiDataSet* dataSet, void* tree);
void SymbolCallback(void* display, gmxiDataSet* dataSet, uint16_t symbolId, vozDrawCachePars* pars);
void* ObjectConvertCallback(void* display, gmxiDataSet* dataSet, void* data, uint32_t size, double& a, double& b,
                            bool inPlace);
void ObjectDrawCallback(void* display, void* tree, vozDrawCachePars* pars);
void ObjectDeleteCallback(void* tree);
// FeatureSelectionCallback, RemainingTileCountCallback and
// ClearGlobeServerLayerTileRequestsCallback: Heartbeat.h.
void CustomLayerDrawCallback(void* display, gmxiDataSet* dataSet, bool first, bool second);
void DrawVectorContainerCallback(void* display, const char16_t* name);
void AdjustGlobeViewPropsCallback(void* display, double radius);
bool IsBillboardSymbolCallback(void* display, gmxiDataSet* dataSet, uint16_t symbolId);
void GetHelperTexturesCallback(uint32_t* pendingTexture, uint32_t* failedTexture);
bool RebalanceMemoryQuotasCallback(void* display);
void DeferredDrawCallback(void* display, bool unused);
bool RequestTexturesCallback(void* display, void* requestKey, int face, int level, int row, int col, int count,
                             void** textureRecords, WKSPointZ position);
bool KillTextureRequestsCallback(void* display, int count, void** textureRecords);
bool GetBoundingsphereParamsCallback(void* tree, double* a, double* b);
void GetTextureIDsCallback(void* context, void* tree);
void OutOfMemoryCallback(int kind);
void UpdateCachedObjectsCallback();
void* ObjectSimplifyCallback(void* display, int16_t level, int16_t a, int16_t b, void* data, int32_t size,
                             int32_t* outSize);
bool GenerateTileCallback(void* context, vozDataSet* dataSet, int face, int level, int row, int col, bool* hasData,
                          bool* uniform);
class Skyvane;
// Produces one tile of the data set through its layer's data source into
// *buffer (the produce buffer unless the source replaces it). S_OK: a tile
// to cache; 1: a tile not to cache, or none; E_FAIL: no source or it failed;
// E_UNEXPECTED: no layer record or globe properties.
HRESULT GetTileFromDataSource(Skyvane* display, bool background, vozDataSet* dataSet, uint8_t** buffer, int* size,
                              int face, int level, int row, int col, bool* hasData, bool* uniform);

// The setters as the start-up calls them, recorded by name (e.g.
// "SetTileLoadingCallback", "gmxtManager::SetSkyvane") into the engine
// manager's call log while logging is on for new engine managers.
void SetEngineStartupCallLogging(bool on);
bool GetEngineStartupCallLogging();

class Skyvane;
// A display goes away while others may live: the heartbeat and the tile
// loader that were bound to it pass to the latest other started display
// (or to none), so that nothing touches its locks, flags or engine objects.
void HandOverProcessWideEngineWork(Skyvane* leaving);
// The accessors the GL thread and the heartbeat use on Skyvane displays.
void InstallSkyvaneEngineHostOps();
