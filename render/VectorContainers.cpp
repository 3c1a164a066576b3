#include "render/VectorContainers.h"

#include <cstdlib>

#include "platform/opengl/GL.h"

VectorContainerList::~VectorContainerList() {
  for (GCVertices* v : containers) delete v;
  delete fill;
  delete outline;
}

void GCTexture::Release(GCTexture* texture) {
  if (!texture) return;
  if (texture->glName) {
    glDeleteTextures(1, &texture->glName);
    texture->glName = 0;
  }
  std::free(texture->pixels);
  texture->pixels = nullptr;
}
