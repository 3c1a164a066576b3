#pragma once
// Types shared by the display's interface headers: the COM and Windows base
// types and the host and engine types the slots name only by pointer.
#include "platform/com/ComTypes.h"
#include "platform/plinthos/Geometry.h"
#include "platform/windows/WinError.h"
#include "platform/windows/WinTypes.h"

struct IGeometry;
struct IEnvelope;
struct IPoint;
struct DrapedVertex;  // the engine's draped surface point record
struct ILayer;
struct ISceneViewer;  // a viewer window of the host (display/ISceneViewer.h)
struct IColor;        // a colour of the host's object model (queried as {20CD40B0-8F3D-11D0-8590-0800091A2A72})
class vozManager;
class DataLibrary;
