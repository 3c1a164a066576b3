/*
 * Releases a baking context's atlas memory and decoder reference, records which texture channels a
 * node's children bring, and frees point grid cells.
 */
#include "cooker/NodeBuildContext.h"

#include <cstdlib>

#include "cooker/PointGrid.h"
#include "platform/objectmodel/ImageCodec.h"

NodeBuildContext::NodeBuildContext() = default;

NodeBuildContext::~NodeBuildContext() {
  std::free(atlasPixels);
  atlasPixels = nullptr;
  if (decoder != nullptr) decoder->Release();
  decoder = nullptr;
}

bool NodeBuildContext::SetAttributeFlags(NodeBuildContext* context, int32_t normal, int32_t occlusion,
                                         int32_t specular, int32_t emissive) {
  // Flags are raised here and not lowered, so the calls for several children add up until Gather
  // clears them.
  if (normal > 0) context->hasNormal = 1;
  if (occlusion > 0) context->hasOcclusion = 1;
  if (emissive > 0) context->hasEmissive = 1;
  if (specular > 0) context->hasSpecular = 1;
  return normal > 0 || occlusion > 0 || specular > 0 || emissive > 0;
}

void ReleasePointBlockList(PointBlockList* cell) {
  if (cell == nullptr) return;
  PointBlockList::Clear(cell);
  delete cell;
}
