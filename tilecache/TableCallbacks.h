#pragma once
// The shared step of the engine's symbol and texture loading callbacks, and
// the hook through which the texture loader fetches missing texture files
// from a layer's service.
#include <cstdint>
#include <vector>

#include "platform/plinthos/String.h"

class SimpleSkyvane;
class gmxiDataSet;
struct LayerInfo;

// The largest texture table a layer record grows to: texture numbers of
// stored trees at or above it are not served (a tree may name 0x7FFFFFFF).
constexpr int kMaxTextureTableSize = 1 << 20;

// Gives the record's data views its rendering flags and resolves the
// textures of its pending trees (fetching missing files first with
// fetchMissing); the pending list is emptied. Always true.
bool LoadTextureTable(SimpleSkyvane* display, gmxiDataSet* dataSet, LayerInfo* record, bool fetchMissing);

// Fetches texture files of a layer record from its service into folder;
// registered by the texture loader (nothing is fetched without one).
using TextureFetcher = void (*)(SimpleSkyvane* display, LayerInfo* record, const std::vector<uint32_t>& numbers,
                                const String& folder);
void SetTextureFetcher(TextureFetcher fetcher);
void FetchMissingTextures(SimpleSkyvane* display, LayerInfo* record, const std::vector<uint32_t>& numbers,
                          const String& folder);

struct WKSPointZ;
// The request a texture worker serves: the one nearest to the observer,
// the last queued being the first candidate and another replacing it only
// when strictly nearer (scanning from the oldest). -1 for none.
int PickNearestRequest(const WKSPointZ* positions, int count, const WKSPointZ& observer);
// Fetches the files of the numbers from the layer's service into folder
// (whole reply records only); false when nothing was missing, the service
// is missing or the request failed. Numbers delivered leave the list.
bool FetchServiceTextures(SimpleSkyvane* display, std::vector<uint32_t>* numbers, LayerInfo* record,
                          const String& folder);
// Registers the texture loader (the starter of the texture requests and the
// fetcher of the table callbacks); once per process.
void InstallTextureLoader();
// Grows a layer record's texture records to count (bounded) under the
// texture table lock.
void GrowLayerTextureRecords(LayerInfo* record, int count);
struct GCTexture;
// The record of a texture number in a layer record's texture table (read
// under the texture table lock) and the data path of the record's data set;
// null when the table has no such number. The drawing trees bind their
// texture nodes through it (a void* record: the trees stay below the layers).
GCTexture* LayerTextureOf(void* layerRecord, int number, String* dataPath);
