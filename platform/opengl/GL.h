#pragma once
// What code drawing with OpenGL includes in place of <windows.h> plus
// <GL/gl.h>: the OpenGL 1.x headers with the extension types (no extension
// prototypes: extension entry points are looked up with wglGetProcAddress),
// GLU, and WGL. The Windows types come first, so that gl.h keeps their
// (empty) APIENTRY.
#include "platform/opengl/Wgl.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>
