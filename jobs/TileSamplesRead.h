#pragma once
// Reads a tile file of a layer cache back into samples, as the tile writer
// does for the neighbours and children it stitches and downsamples from: the
// codec decodes it at the data set's compression type and version; only a
// file that decodes to exactly one tile (bytes) is taken, in memory order.
// A missing, damaged or truncated file leaves the samples as they were.
#include <string>
#include <vector>

class DataLibrary;
class vozDataSet;

namespace nimbrel::jobs {

// scratch: a work buffer that grows to the tile's bytes.
bool ReadTileSamples(DataLibrary& codec, vozDataSet& dataSet, const std::string& path, void* samples, int bytes,
                     std::vector<uint8_t>* scratch);

// Whether a data set read from "voz.xml" describes a cache the tile writer
// can work on: read without error, of a tile size the engine takes (a power
// of two from 16 to 2048).
bool UsableCacheDataSet(const vozDataSet& dataSet);

}  // namespace nimbrel::jobs
