#pragma once
// The spatial references the drawn and surface sources make through their
// spatial reference factory, prepared for reads.
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

// From well-known text; null when it cannot be made.
nimbrel::om::Ref<ISpatialReference> MakeSourceReference(IUnknown* factory, const char* wkt);
// The geographic reference: from its text, else by the code 4326, else the
// display's globe's scene reference.
nimbrel::om::Ref<ISpatialReference> MakeGeographicSourceReference(IUnknown* factory, IUnknown* display);
