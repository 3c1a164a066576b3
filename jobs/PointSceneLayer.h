#pragma once
// The pieces of the point cook that stand apart from the cache generator:
// the store callbacks the point layer builder writes through in NoSQL mode,
// the copy of a package's scratch "resources" tree, the vertical unit of a
// spatial reference, and the completion of a read-back scene layer document
// from the host's layer description.
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/String.h"

struct ISpatialReference;
struct IVerticalCoordinateSystem;
namespace i3slib::utl {
class Slpk_writer;
}

namespace nimbrel::jobs {

// One document of the builder into CurrentCacheWriter (see the rows in the
// body). Byte counters of CurrentSceneLayerWriter: documents count as
// kInputNodeIndex (text bytes) and kStoredNodeIndex (bytes written),
// feature documents as kInputFeatures / kStoredFeatures, attribute buffers
// as kInputNodePath / kStoredNodePath.
HRESULT StoreWriterPutFile(const char* path, const char* text, int count);
int StoreWriterJsonCallback(void* context, const char* path, const char* text, int count);
int StoreWriterBinaryCallback(void* context, const char* path, const char* bytes, int count);

// Appends every file below root/relative to writer under its path relative
// to root ('/' separators). True when there is no such folder; false for an
// empty or unreadable file, an entry that is neither file nor folder, or an
// append the writer refuses.
bool CopyScratchFolderToStore(const String& root, const String& relative, i3slib::utl::Slpk_writer* writer);

// Metres per vertical unit of a reference, signed by the vertical system's
// direction (1.0 without units).
double VerticalUnitFactor(ISpatialReference* sr, IVerticalCoordinateSystem* vcs);

// Completes a scene layer document (UTF-8 JSON object text, changed in
// place) from a layer description: drops "_id" and "_rev", then "id",
// "popupInfo" and "disablePopup" follow the description, and
// "spatialReference", "ZFactor", "description", "copyrightText" and
// "associatedLayerID" are added only where the document lacks them.
// E_INVALIDARG (document unchanged) when either text is not a JSON object.
HRESULT CompleteSceneLayerDocument(std::string* document, const std::string& description);

}  // namespace nimbrel::jobs
