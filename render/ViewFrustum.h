#pragma once
// The frame's view set-up as the engine's view-adjustment callback needs it,
// and the process-wide values the set-up keeps.
class Skyvane;

// The engine's view adjustment during its draw: the display's view set-up
// for the engine's reference radius, then the engine projection.
void AdjustGlobeViewProps(Skyvane* display, double r);
// Symbol scale of vertex containers with a symbol size: a constant over the
// OpenGL viewport width of the last set-up.
double& LabelScale();
// The z-buffer activation radius in globe radii (negative until read).
double& ZBufferActivationRadius();
