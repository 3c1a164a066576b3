#pragma once
// Forward declarations, callback types and the plain records that the engine
// and its callers share. Every callback is a plain function; the engine hands
// the context set with SetSkyvane as the display argument.
#include <cstdint>
#include <limits>

#include "platform/plinthos/Geometry.h"
#include "platform/windows/WinTypes.h"

class vozManager;
class vozMemory;
class vozDataSet;
class gmxiDataSet;
class vozDataView;
class vozDataSource;
class vozStatus;
class vozScene;
class gmxvScene;
class vozGlobe;
class vozGlobeView;
class gmxvGlobeView;
class gmxtManager;
class gmxfManager;
class vozBitmapFont;
class DataLibrary;
class DataWriter;
class Tile;
class TileOwner;
struct vozDrawCachePars;
struct vozLabel;

// The message kind of a progress report (the host's step progressor kinds).
typedef int StepProgressorMsg;

// ---- callbacks registered on vozManager, in the order of registration ----
typedef bool (*TileLoadingCallbackFn)(bool background, void* context, vozDataSet* dataSet, Tile* node, void** data,
                                      int* size, int face, int level, int row, int col, bool* refreshable,
                                      bool* hasData, bool* uniform, bool lockHeld);
typedef bool (*SymbolLoadingCallbackFn)(bool background, void* context, gmxiDataSet* dataSet, int count,
                                        uint16_t* symbolIds);
typedef bool (*TextureLoadingCallbackFn)(bool background, void* context, gmxiDataSet* dataSet, int count,
                                         void** trees);
typedef bool (*SymbolCleaningCallbackFn)(void* context, gmxiDataSet* dataSet, int count, uint16_t* symbolIds);
typedef bool (*TextureCleaningCallbackFn)(void* context, gmxiDataSet* dataSet, void* tree);
typedef void (*SymbolCallbackFn)(void* display, gmxiDataSet* dataSet, uint16_t symbolId, vozDrawCachePars* pars);
typedef void* (*ObjectConvertCallbackFn)(void* display, gmxiDataSet* dataSet, void* data, uint32_t size, double& a,
                                         double& b, bool inPlace);
typedef void (*ObjectDrawCallbackFn)(void* display, void* tree, vozDrawCachePars* pars);
typedef void (*ObjectDeleteCallbackFn)(void* tree);
typedef void (*FeatureSelectionCallbackFn)(bool skipWithoutLayer, void* display, gmxiDataSet* dataSet, int count,
                                           LONG* ids);
typedef bool (*RemainingTileCountCallbackFn)(LONG remaining, bool unused, bool final, void* display);
typedef void (*CustomLayerDrawCallbackFn)(void* display, gmxiDataSet* dataSet, bool first, bool second);
typedef void (*DrawVectorContainerCallbackFn)(void* display, const char16_t* name);
typedef void (*AdjustGlobeViewPropsCallbackFn)(void* display, double radius);
typedef bool (*IsBillboardSymbolCallbackFn)(void* display, gmxiDataSet* dataSet, uint16_t symbolId);
typedef void (*GetHelperTexturesCallbackFn)(uint32_t* pendingTexture, uint32_t* failedTexture);
typedef void (*ClearGlobeServerLayerTileRequestsCallbackFn)();
typedef bool (*RebalanceMemoryQuotasCallbackFn)(void* display);
typedef void (*DeferredDrawCallbackFn)(void* display, bool unused);
typedef bool (*RequestTexturesCallbackFn)(void* display, void* requestKey, int face, int level, int row, int col,
                                          int count, void** textureRecords, WKSPointZ position);
typedef bool (*KillTextureRequestsCallbackFn)(void* display, int count, void** textureRecords);
typedef bool (*GetBoundingsphereParamsCallbackFn)(void* tree, double* a, double* b);
typedef void (*GetTextureIDsCallbackFn)(void* context, void* tree);
typedef void (*OutOfMemoryCallbackFn)(int);
typedef void (*UpdateCachedObjectsCallbackFn)();

// ---- callbacks registered on gmxtManager ----
typedef void* (*ObjectSimplifyCallbackFn)(void* display, int16_t level, int16_t a, int16_t b, void* data,
                                          int32_t size, int32_t* outSize);
typedef bool (*GenerateTileCallbackFn)(void* context, vozDataSet* dataSet, int face, int level, int row, int col,
                                       bool* hasData, bool* uniform);
typedef bool (*ProgressCancelFn)(void* context, vozDataSet* dataSet, ULONG done, ULONG total,
                                 StepProgressorMsg kind);

// Draft mode parameters (8 bytes, in this order).
struct vozDraftModeParams {
  uint8_t remove3D;
  uint8_t removeTextures;
  uint8_t simplifyLines;
  uint8_t drawLess;
  int32_t reduction;
};
static_assert(sizeof(vozDraftModeParams) == 8);

// View parameters of a scene: six doubles, distances in km.
struct vozViewParameters {
  double values[6];
};

// A point on the drawn surface as the surface queries fill it.
struct DrapedVertex {
  bool found;           // a surface point was found
  WKSPointZ point;      // in/out: the point (globe units)
  double height;        // height above the zero surface
  int32_t level;        // the level of the tile that answered
  int32_t wantedLevel;  // the level that the view asks for there
  bool exact;           // the answering tile is the wanted one
};

// The draw state handed to the symbol and object draw callbacks (88 bytes).
struct vozDrawCachePars {
  float alphaFactor;             // 0: alpha-test factor
  float polygonOffsetFactor;     // 4
  float polygonOffsetUnits;      // 8: polygon offset units base
  uint8_t normalPass;            // 12: 1 colours and textures, 0 pick pass
  uint8_t drawnComplete;         // 13: out; first list-validity flag
  uint8_t loadTexturesAtOnce;    // 14
  uint8_t untexturedLit;         // 15
  uint8_t skipPrimitives;        // 16
  uint8_t opacity;               // 17: 255 opaque
  uint8_t polygonOffsetMode;     // 18
  uint8_t polygonOffsetAccum;    // 19
  uint8_t opaquePass;            // 20
  uint8_t transparentPass;       // 21
  uint8_t colorTransparent;      // 22
  uint8_t transparencyMet;       // 23: out; second list-validity flag (clear = valid)
  void* display;                 // 24
  void* layerRecord;             // 32
  double color[4];               // 40: R, G, B, A in 0..1 (colour factors)
  float colorFactorExtra;        // 72: the fifth colour-factor value
  uint8_t textureSlot;           // 76
  uint8_t levelSettings[4];      // 77..80
  uint8_t listsPermitted;        // 81: first flag that permits display lists
  uint8_t listsPermitted2;       // 82: second flag that permits display lists
  uint8_t drawingMode;           // 83: the data set's drawing mode
  float scale;                   // 84: the current symbol scale
};
static_assert(sizeof(vozDrawCachePars) == 88);
