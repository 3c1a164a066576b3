#include "render/VectorContainers.h"

VectorContainerList::~VectorContainerList() {
  for (GCVertices* v : containers) delete v;
  delete fill;
  delete outline;
}
