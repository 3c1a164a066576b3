#pragma once
// The layers a DATA argument of the host stands for, opened by what the file
// is: a raster or feature file its layer, a layer file (.lyr) the layer it
// holds, a globe document its layers, a globe cache folder (one holding
// "voz.xml") a layer drawn from that cache alone; `tiles:URL-TEMPLATE` (with
// {z}, {x}, {y}, and `#levels=A-B`) a tiled internet service layer; a scene
// layer (an SLPK, a scene layer folder) a multi-LOD 3D layer;
// `graphics:FILE` a graphics layer of the vector file's features (drawn into
// image tiles, filled with nimbrel::om::kGraphicsFillRgb);
// `vector:FILE` a feature file's layer as vector features (layer kind 2, not
// draped); `catalog:INDEX` a tile index (as gdaltindex writes it) as a raster
// catalog layer; `custom:FILE` a raster served as finished cube-face tiles
// by a custom tile provider (capability flag 2); `surface:FILE` a DEM raster
// as a TIN surface layer, or a vector file as a feature layer whose features
// carry heights (answering the second surface layer interface).
#include <string>
#include <vector>

#include "host/ComponentLibrary.h"
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"

namespace nimbrel::host {

// The layer a layer file holds (its "Layer" stream).
HRESULT ReadLayerFile(const std::string& path, ILayer** layer);

// Appends the file's layers (each counted) to *layers. A globe document is
// read through the library's document class (getClassObject). The failing
// HRESULT when the file cannot be opened.
// What a vector file without a prefix becomes: a layer as it opens, one
// laid on the globe (kind 2, draped: drawn as a map into image tiles), or
// one of vector features (kind 2, not draped, as `vector:FILE`).
enum class PlainVectorFiles { kAsOpened, kDraped, kFeatures };
HRESULT OpenDataLayers(const std::string& path, DllGetClassObjectFn getClassObject, std::vector<ILayer*>* layers,
                       PlainVectorFiles plain = PlainVectorFiles::kAsOpened);

// Whether a DATA argument names a globe cache the display opens itself:
// "file:" and a path, or a folder that is no scene layer folder.
bool IsGlobeCacheArgument(const std::string& file);
// Gives a layer globe properties of its own of the layer kind (0 image,
// 1 elevation, 2 vector features, ...); *properties (when given) receives
// them with a reference.
HRESULT AttachGlobeProperties(ILayer* layer, LONG kind, ILayerGlobeProperties** properties = nullptr);

}  // namespace nimbrel::host
