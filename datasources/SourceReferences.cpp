/*
 * Builds spatial references through the caller's factory and runs PrepareSpatialReference on each
 * before handing it out. The geographic variant tries its sources in order and moves on only while
 * it still has none. A null reference, not an error code, is how callers learn that nothing could
 * be made.
 */
#include "datasources/SourceReferences.h"

#include <string>

#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/ZyrDataSource.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Globe.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

Ref<ISpatialReference> MakeSourceReference(IUnknown* factory, const char* wkt) {
  Ref<ISpatialReference> sr;
  Ref<ISpatialReferenceFactory> f = QueryAs<ISpatialReferenceFactory>(factory);
  if (!f || wkt == nullptr) return sr;
  // Widens each char to one UTF-16 unit without decoding, so the text has to be plain ASCII.
  const std::u16string text(wkt, wkt + std::char_traits<char>::length(wkt));
  BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (FAILED(f->CreateESRISpatialReference(b, sr.put(), nullptr))) sr = Ref<ISpatialReference>();
  SysFreeString(b);
  if (sr) PrepareSpatialReference(sr.get());
  return sr;
}

Ref<ISpatialReference> MakeGeographicSourceReference(IUnknown* factory, IUnknown* display) {
  Ref<ISpatialReference> gcs = MakeSourceReference(factory, kGcsWgs84Wkt);
  if (!gcs) {
    if (Ref<ISpatialReferenceFactory> f = QueryAs<ISpatialReferenceFactory>(factory)) {
      IGeographicCoordinateSystem* byCode = nullptr;
      if (SUCCEEDED(f->CreateGeographicCoordinateSystem(4326, &byCode)) && byCode != nullptr)
        gcs = Ref<ISpatialReference>(byCode, false);
    }
  }
  if (!gcs) {
    const DataSourceHostServices host = GetDataSourceHostServices();
    Ref<IUnknown> globe;
    if (host.getGlobe != nullptr && display != nullptr) host.getGlobe(display, globe.put());
    if (Ref<IGlobeScene> scene = QueryAs<IGlobeScene>(globe.get())) scene->get_SpatialReference(gcs.put());
  }
  // Needed for a reference from the code or the globe; one made from the text was already prepared
  // and goes through again.
  if (gcs) PrepareSpatialReference(gcs.get());
  return gcs;
}
