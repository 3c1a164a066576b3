/*
 * Decodes one cached tile into a scratch buffer and copies it to the caller only after the codec's
 * status and the byte count have passed. A second check decides whether a data set can be worked
 * on at all.
 */
#include "jobs/TileSamplesRead.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/String.h"

namespace nimbrel::jobs {

bool ReadTileSamples(DataLibrary& codec, vozDataSet& dataSet, const std::string& path, void* samples, int bytes,
                     std::vector<uint8_t>* scratch) {
  if (bytes <= 0 || samples == nullptr) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (scratch->size() < static_cast<size_t>(bytes)) scratch->resize(static_cast<size_t>(bytes));
  // Clears what an earlier tile left, so that the status tested below belongs to this read.
  codec.ResetStatus();
  codec.PutVersion(dataSet.GetVersion());
  void* data = scratch->data();
  int size = static_cast<int>(scratch->size());
  const bool read = codec.ReadTileFile(String(path).c_str(), &data, &size, dataSet.GetCompressionType(), false);
  if (!read || codec.GetStatus() != 0 || size != bytes || data == nullptr) {
    codec.ResetStatus();
    return false;
  }
  Tile::SwapTileLN(data, size, &dataSet);
  std::memcpy(samples, data, static_cast<size_t>(bytes));
  return true;
}

bool UsableCacheDataSet(const vozDataSet& dataSet) {
  if (dataSet.GetErrorCode() != 0) return false;
  const int tileSize = dataSet.GetTileSize();
  // A power of two shares no bit with its predecessor: 256 & 255 is 0, while 300 & 299 is 296.
  return tileSize >= 16 && tileSize <= 2048 && (tileSize & (tileSize - 1)) == 0;
}

}  // namespace nimbrel::jobs
