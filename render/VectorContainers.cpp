/*
 * Frees what one record owns: its vertices, fill, outline and counted symbol.
 */
#include "render/VectorContainers.h"

#include "platform/com/ComTypes.h"

VectorContainerList::~VectorContainerList() {
  for (GCVertices* v : containers) delete v;
  delete fill;
  delete outline;
  if (symbol != nullptr) symbol->Release();
}
