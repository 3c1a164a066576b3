#pragma once
// Low-memory relief of a display: the GPU copies of its resident layer
// textures are dropped.
class SimpleSkyvane;
void PurgeResidentTextures(SimpleSkyvane* display);
