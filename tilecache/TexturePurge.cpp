#include "tilecache/TexturePurge.h"

// The display keeps no resident layer textures yet: nothing to drop.
void PurgeResidentTextures(SimpleSkyvane*) {}
