#pragma once
// The placeholder textures (GetHelperTexturesCallback in EngineCallbacks.h)
// read "ShowFailedImage" once per process; tests that change the setting
// have it read again.
void ForgetShowFailedImageSetting();
