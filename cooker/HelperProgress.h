#pragma once
// The frame's poll of a helper process cooking for the display: reads its
// progress replies while a texture cook runs there.
class SimpleSkyvane;
void PollHelperCookProgress(SimpleSkyvane* display);
