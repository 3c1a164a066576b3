#pragma once
// Interfaces a layer answers by presence (or through a few slots the display
// calls by number): group composition, monitoring, transparency and its
// renderer's ability to draw transparently.
#include "platform/com/ComTypes.h"

// Members that follow their layer's settings: item count (3), item (4).
inline constexpr IID IID_CompositeLayerMembers = MakeGuid("7423FC4B-1C9D-4AB5-BF51-929C30485120");
// The layer's transparency percentage: 8 gets, 9 puts (16-bit).
inline constexpr IID IID_LayerTransparency = MakeGuid("09998199-1FB8-11D3-AB4E-000000000000");
// A layer answering it keeps its own transparency whatever its ancestors say.
inline constexpr IID IID_KeepsOwnTransparency = MakeGuid("42D19AF6-78AA-4F0B-8C7D-14A8859AEA75");
// Ours: a layer whose membership the layer set monitor follows.
inline constexpr IID IID_MonitoredLayer = MakeGuid("3D0C5E71-8A2B-4F60-9B14-6E2F7A915C01");
// Ours: a layer with a renderer (slot 5 gives it), and the renderer's tag
// for drawing transparently.
inline constexpr IID IID_LayerRenderer = MakeGuid("3D0C5E72-8A2B-4F60-9B14-6E2F7A915C01");
inline constexpr IID IID_TransparentRendering = MakeGuid("3D0C5E73-8A2B-4F60-9B14-6E2F7A915C01");
// Ours: a layer told of the display it draws on (slot 4), one reset before
// its data set is rebuilt (slot 9), and one whose data set is not rebuilt.
inline constexpr IID IID_DrawAwareLayer = MakeGuid("3D0C5E74-8A2B-4F60-9B14-6E2F7A915C01");
inline constexpr IID IID_ResettableLayer = MakeGuid("3D0C5E75-8A2B-4F60-9B14-6E2F7A915C01");
inline constexpr IID IID_NoRebuildLayerTag = MakeGuid("3D0C5E76-8A2B-4F60-9B14-6E2F7A915C01");
