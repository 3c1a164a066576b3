#pragma once
// Test seam of the direct-draw probe: the way the display's hidden context
// is made current when none is (null: the display's own server context).
class SimpleSkyvane;
void SetDirectDrawContextMakerForTests(bool (*maker)(SimpleSkyvane* display));
