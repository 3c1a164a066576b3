/*
 * Holds one process-wide switch, initially 0, that callers read and write by reference.
 */
#include "render/OriginRelative.h"

int16_t& DrawOverlayMatrixFlag() {
  static int16_t flag = 0;
  return flag;
}
