/*
 * Manages the memory behind a vertex container: two malloc arrays that grow under one capacity,
 * and a list of separately allocated parts. Changes to the part count go through ResizeParts, and
 * drawables are deleted only in DropDrawable, which weighs the part's ownership marks. CopyPart
 * hands a drawable from one part to another instead of duplicating it.
 */
#include "render/graphics/GCVertices.h"

#include <cstdlib>

#include "render/cachetree/GCacheTree.h"

void GCPart::DropDrawable() {
  // A shared drawable is deleted only when ownsShared is set, a borrowed one not even then.
  if (drawable && (!shared || ownsShared) && !borrowed) delete drawable;
  ownsShared = 0;
  drawable = nullptr;
}

GCVertices::GCVertices() : parts(new std::vector<GCPart*>{new GCPart}) {}

GCVertices::GCVertices(int vertexCapacity) : GCVertices() {
  if (vertexCapacity > 0) {
    vertices = static_cast<GCVertex*>(std::malloc(sizeof(GCVertex) * size_t(vertexCapacity)));
    // The memory is raw: the defaults declared in GCVertex are not applied to these records.
    if (vertices) capacity = vertexCapacity;
  }
}

GCVertices::~GCVertices() { Free(); }

void GCVertices::ResizeParts(int partCount) {
  if (!parts) parts = new std::vector<GCPart*>;
  // From 1 part to 3, d is 2 and two parts are added; from 3 to 1, d is -2 and parts 2 and 1 go.
  int d = partCount - PartCount();
  for (; d > 0; --d) parts->push_back(new GCPart);
  if (d < 0) {
    for (int i = PartCount() - 1; i >= partCount; --i) {
      (*parts)[size_t(i)]->DropDrawable();
      delete (*parts)[size_t(i)];
    }
    parts->resize(size_t(partCount));
  }
}

void GCVertices::SetPartCount(int partCount) { ResizeParts(partCount < 1 ? 1 : partCount); }

bool GCVertices::Reserve(int vertexCapacity, int partCount) {
  ResizeParts(partCount < 0 ? 0 : partCount);
  // The part count has already changed here, whatever happens to the arrays.
  if (capacity >= vertexCapacity) return true;
  const size_t n = size_t(vertexCapacity);
  // Grow both before committing either, so that a failure leaves the
  // container as it was.
  WKSPointZ* newPoints = points;
  if (points) {
    newPoints = static_cast<WKSPointZ*>(std::realloc(points, sizeof(WKSPointZ) * n));
    if (!newPoints) return false;
    // realloc has released the old block, so the new pointer is stored before the second
    // allocation can fail.
    points = newPoints;
  }
  if (vertices) {
    auto* newVertices = static_cast<GCVertex*>(std::realloc(vertices, sizeof(GCVertex) * n));
    if (!newVertices) return false;  // points may be longer than capacity: harmless
    vertices = newVertices;
  }
  capacity = vertexCapacity;
  return true;
}

void GCVertices::CopyPart(GCPart* destination, GCPart* source, int firstVertex) {
  if (!destination || !source || destination == source) return;
  GCacheTree* keptDrawable = destination->drawable;
  const int16_t keptBorrowed = destination->borrowed;
  // The overwrite below would lose the destination's drawable. If both parts hold the same one, it
  // must survive.
  if (source->drawable && keptDrawable && keptDrawable != source->drawable) destination->DropDrawable();
  *destination = *source;
  destination->firstVertex = firstVertex;
  if (source->drawable) {
    source->drawable = nullptr;
  } else {
    destination->drawable = keptDrawable;
    destination->borrowed = keptBorrowed;
  }
}

void GCVertices::Free() {
  std::free(points);
  // Nulled pointers let the destructor run Free again after the holder did.
  points = nullptr;
  std::free(vertices);
  vertices = nullptr;
  if (parts) {
    for (GCPart* part : *parts) {
      part->DropDrawable();
      delete part;
    }
    delete parts;
    parts = nullptr;
  }
}
