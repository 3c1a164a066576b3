#pragma once
// What a display keeps of the frame being drawn: the view values that the
// view set-up computes for all later drawing and picking of the frame, the
// sky settings, the level-of-detail stepping state and the frame counters.
#include <cstdint>

#include "platform/com/ComTypes.h"

struct FrameState {
  // ---- view values (set up once per frame and on the engine's request) ----
  double referenceRadius = 1.0;
  double observer[3] = {0, 0, 4};
  double target[3] = {0, 0, 0};
  double viewDirection[3] = {0, 0, -1};
  double observerDistance = 4.0;
  double matrixScale = 1.0;
  double horizonDistance = 1.0;
  double narrow[6] = {-1, 1, -1, 1, 0.1, 1};  // left, right, bottom, top, near, far
  double full[6] = {-1, 1, -1, 1, 0.1, 1};
  double selectionNear = 0.1, selectionFar = 1.0;
  double sceneMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int32_t mode1 = 0, mode2 = 0;
  double negatedRoll = 0;
  double coordinateOrigin[3] = {0, 0, 0};
  double originGeographic[3] = {0, 0, 0};
  double relativeModelView[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int32_t viewport[4] = {0, 0, 0, 0};
  double viewAzimuth = 0, viewPolarAngle = 0;
  uint8_t zBuffer = 0;
  // The camera's field of view (degrees) and window (left, right, bottom, top).
  double fieldOfView = 30.0;
  double cameraWindow[4] = {0, 1, 0, 1};
  // Size dims handed to the engine: width, height, focal length (pixels).
  int32_t sizeWidth = 0, sizeHeight = 0, sizeFocal = 1;
  uint8_t selecting = 0;

  // ---- sky ----
  ULONG backgroundMode = 0;
  float lowAltitudeColor[3] = {0.4f, 0.6f, 0.8f};
  float highAltitudeColor[3] = {0, 0, 0};
  float altitudeBand[2] = {100.0f, 300.0f};  // km
  float backgroundColor[3] = {0.4f, 0.6f, 0.8f};
  VARIANT_BOOL showStars = 0;
  VARIANT_BOOL showHalo = 0;
  uint32_t starList = 0;
  uint32_t haloList = 0;
  uint32_t haloTexture = 0;
  ULONG gridMode = 0;

  // ---- flags and counters ----
  VARIANT_BOOL printing = 0;
  VARIANT_BOOL cooking = 0;
  VARIANT_BOOL selectingFlag = 0;  // set while a pick pass runs
  VARIANT_BOOL renderLockFlag = 0;
  uint8_t texturesChanged = 0;
  uint32_t frameNumber = 0;
  uint32_t drawnFrameNumber = 0;
  LONG lastShownPercent = 101;

  // ---- level-of-detail stepping ----
  uint8_t lodStepping = 0;
  uint8_t lodDirection = 0;  // 1 coarser, 0 finer
  double lodAccumulator = 0;
};
