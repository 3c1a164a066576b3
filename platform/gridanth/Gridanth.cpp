/*
 * Answers whether two spatial references match and how large a cell becomes in another reference,
 * leaving both the comparison and the projection to the object model.
 */
#include "platform/gridanth/Gridanth.h"

#include <cmath>

#include "platform/objectmodel/Clone.h"

namespace gridanth {

int IsEqualLeftLongitudeNoNames(ISpatialReference* a, ISpatialReference* b) {
  return nimbrel::om::SameSpatialReference(a, b) ? 1 : 0;
}

HRESULT ProjectCellSize(IEnvelope* cell, ISpatialReference* sr, double* x, double* y) {
  if (!cell || !sr || !x || !y) return E_POINTER;
  *x = *y = std::nan("");
  nimbrel::om::Ref<IClone> source = nimbrel::om::QueryAs<IClone>(cell);
  nimbrel::om::Ref<IClone> copy;
  // Project changes the envelope it is called on, so a clone is projected and the caller's cell
  // keeps its coordinates.
  if (!source || FAILED(source->Clone(copy.put()))) return E_FAIL;
  nimbrel::om::Ref<IEnvelope> e = copy.As<IEnvelope>();
  if (!e || FAILED(e->Project(sr))) return E_FAIL;
  VARIANT_BOOL empty = VARIANT_TRUE;
  e->get_IsEmpty(&empty);
  if (empty) return E_FAIL;
  e->get_Width(x);
  e->get_Height(y);
  return std::isfinite(*x) && std::isfinite(*y) ? S_OK : E_FAIL;
}

}  // namespace gridanth
