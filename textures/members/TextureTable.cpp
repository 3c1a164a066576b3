// IDisplay3DPriv3 slot 96: a texture block of the drawing being recorded
// becomes a number of the display's texture table, written as an entry of
// the data set's tables (when a "Tables" folder is in use) and converted
// into its texture file.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cooker/ImageScale.h"
#include "datasources/TablePath.h"
#include "display/SimpleSkyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/windows/Files.h"
#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"
#include "tilecache/TableFiles.h"

namespace {

// The reduced side: from the power of two above s, halved while s over it
// stays below 0.875 x factor (and it is above 3).
int ReducedSide(int side, double factor) {
  // For side 1000 and factor 2 the start is 1024; 1000/1024 is below 1.75, so it halves to 512,
  // where 1.95 stops it. A side of 1024 starts at 2048 and also ends at 512.
  int bits = 0;
  while (bits < 30 && (side >> bits) != 0) ++bits;
  int p = 1 << bits;
  while (p > 3 && double(side) / p < 0.875 * factor) p /= 2;
  return p;
}

// Holds the codec for one call and releases it on every return path. p may be null when no codec
// could be created, so it is tested before use.
struct Codec {
  Codec() {
    PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, IImageCodec::kIID,
                       reinterpret_cast<void**>(&p));
  }
  ~Codec() {
    if (p) p->Release();
  }
  IImageCodec* p = nullptr;
};

bool SameTexture(const GCTexture* r, uint32_t key, LONG w, LONG h, LONG ch, LONG n, LONG type) {
  return r != nullptr && r->key == key && r->width == uint32_t(w) && r->height == uint32_t(h) &&
         r->channels == uint32_t(ch) && r->byteSize == uint32_t(n) && r->compressionType == type;
}

}  // namespace

// Looks for the texture among the records, then, while unlocked, among the stored tables, and adds
// a new record only when neither matches. The number goes out through *number and, when a tree is
// recording, into that tree as well. Failures return before the record joins the list and leave
// *number at -1.
HRESULT SimpleSkyvane::DefineTextureTable(LONG width, LONG height, LONG channels, LONG byteCount,
                                          LONG compressionType, const BYTE* pixels, LONG* number) {
  if (number == nullptr) return E_POINTER;
  *number = -1;
  if (width <= 0 || height <= 0 || channels <= 0 || channels > 4 || byteCount < 0 ||
      (byteCount > 0 && pixels == nullptr) || int64_t(width) * height * channels > 0x7FFFFFFF)
    return E_INVALIDARG;
  // When the handler takes the texture the call ends with S_OK but *number stays -1; any other
  // answer falls through to the table.
  if (multiLODHandler != nullptr && multiLODHandler->currentNodeId >= 0) {
    uint32_t flags = 0;
    if (multiLODHandler->DefineAndSetMaterialTexture(width, height, channels, byteCount, compressionType, pixels,
                                                     &flags, 0) == S_OK)
      return S_OK;
  }

  // Reduction.
  const uint8_t* block = pixels;
  LONG w = width, h = height, n = byteCount, type = compressionType;
  // Declared outside the reduction block because block may point into it until the end of the
  // call.
  std::vector<uint8_t> reduced;
  if (textureReductionFactor > 1.05) {
    const LONG rawSize = channels * width * height;
    std::vector<uint8_t> decoded;
    const uint8_t* raw = pixels;
    // Fewer bytes than the raw image means the pixels are compressed and must be decoded before
    // scaling; raw input needs no codec here.
    const bool encoded = byteCount < rawSize;
    const LONG codecType = compressionType < 0 ? 3 : compressionType;
    Codec codec;
    if (encoded) {
      try {
        decoded.resize(size_t(rawSize));
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      if (codec.p == nullptr) return E_FAIL;
      const HRESULT hr = codec.p->Decode(codecType, width, height, channels, byteCount, pixels, decoded.data());
      if (FAILED(hr)) return hr;
      raw = decoded.data();
    }
    const int nw = ReducedSide(width, textureReductionFactor);
    const int nh = ReducedSide(height, textureReductionFactor);
    std::vector<uint8_t> scaled;
    try {
      // Allocated two samples wider and higher than the result, then cut to its exact size: 512 x
      // 256 x 3 takes 397836 bytes first and 393216 after.
      scaled.resize(size_t(nw + 2) * size_t(nh + 2) * size_t(channels));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    // When scaling fails the original block, size and type are kept and the texture is stored
    // unreduced.
    if (ScaleImage8(channels, width, height, raw, nw, nh, scaled.data())) {
      const LONG scaledSize = nw * nh * channels;
      scaled.resize(size_t(scaledSize));
      BYTE* out = nullptr;
      LONG outSize = 0;
      // The result is kept compressed only if the input was compressed, both sides exceed 8 and
      // the output is smaller than the raw samples; otherwise the samples are stored raw as type
      // 2.
      if (encoded && nw > 8 && nh > 8 && codec.p != nullptr &&
          SUCCEEDED(codec.p->Encode(codecType, nw, nh, channels, scaled.data(), &outSize, &out)) && out != nullptr &&
          outSize < scaledSize) {
        reduced.assign(out, out + outSize);
        type = compressionType;
      } else {
        reduced = std::move(scaled);
        type = 2;
      }
      if (out != nullptr) CoTaskMemFree(out);
      w = nw, h = nh, n = LONG(reduced.size());
      block = reduced.data();
    }
  }

  const uint32_t key = tables::TextureChecksum(uint32_t(n), block);
  const bool drawLocked = drawLockState != 0;
  const int listLength = textureRecords.GetCount();
  GCTexture* record = nullptr;
  LONG found = -1;
  int foundPosition = -1;
  // The hash maps a key to a list position. A hit whose record differs switches the hash off: this
  // call goes on as not found and later calls scan the list.
  if (textureKeyHashTrusted) {
    if (uint32_t* position = textureKeyHash.Lookup(key)) {
      if (int(*position) < listLength && SameTexture(textureRecords[int(*position)], key, w, h, channels, n, type))
        foundPosition = int(*position);
      else
        textureKeyHashTrusted = 0;
    }
  } else {
    for (int i = 0; i < listLength && foundPosition < 0; ++i)
      if (SameTexture(textureRecords[i], key, w, h, channels, n, type)) foundPosition = i;
  }
  const String folder = TablePathStack::Top();
  String suffix;
  GetTextureFormatSuffix(this, &suffix);
  if (foundPosition >= 0) {
    record = textureRecords[foundPosition];
    // With numbering on, the list holds the latest numbers: at running number 9 with 4 records,
    // position 0 is 6 and position 3 is 9. Otherwise the number is the position.
    found = foundPosition + (textureNumbering ? runningTextureNumber - listLength + 1 : 0);
  } else if (!drawLocked) {
    // A texture of the tables counts only when its files agree: the key
    // is a weak checksum.
    if (tableHashInUse) {
      if (uint32_t* stored = textureIdHash.Lookup(key);
          stored != nullptr && !folder.IsEmpty() &&
          tables::TextureEntryMatches(folder, *stored, suffix, uint32_t(w), uint32_t(h), uint32_t(channels), type,
                                      uint32_t(n), key))
        found = LONG(*stored);
    }
    if (found < 0) MarkTexturesChanged();
  }

  if (found < 0) {
    record = new (std::nothrow) GCTexture();
    if (record == nullptr) return E_OUTOFMEMORY;
    record->width = uint32_t(w), record->height = uint32_t(h), record->channels = uint32_t(channels);
    record->byteSize = uint32_t(n), record->compressionType = type, record->key = key;
    const bool writing = !drawLocked && !folder.IsEmpty();
    String entry;
    bool written = false;
    if (writing) {
      SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    }
    // Only computed here, since the entry's file name needs it; the running number advances once
    // the record is in the list, so an E_OUTOFMEMORY return uses none up.
    const LONG newNumber = textureNumbering ? runningTextureNumber + 1 : listLength;
    if (writing) {
      entry = tables::EntryPath(folder, "i", uint32_t(newNumber));
      written = n > 0 && tables::WriteTextureEntry(entry, uint32_t(w), uint32_t(h), uint32_t(channels), type, block,
                                                   uint32_t(n), key);
    }
    if (!written && n > 0) {
      record->pixels = static_cast<uint8_t*>(std::malloc(size_t(n)));
      if (record->pixels == nullptr) {
        delete record;
        return E_OUTOFMEMORY;
      }
      std::memcpy(record->pixels, block, size_t(n));
      record->ownsPixels = 1;
    }
    textureRecords.Add(record);
    // listLength was read before the Add, so it is the new record's position.
    if (textureKeyHashTrusted) textureKeyHash.SetAt(key, uint32_t(listLength));
    if (textureNumbering) ++runningTextureNumber;
    found = newNumber;
    record->tableIndex = newNumber;
    // This comes before the tree recording below, which reads glNames[0] from the record.
    if (drawLocked) {
      DefineTexture(this, record, record->requestedSlot < GCTexture::kSlots ? record->requestedSlot : 0);
    } else if (written) {
      textureIdHash.SetAt(key, uint32_t(newNumber));
      tableHashInUse = 1;
      record->filePath = tables::SlashForm(entry + suffix);
      if (!helperAvailable)
        ConvertToDDT(record->filePath.c_str());
      else
        HelperProcessLink::SendCommand(&helperLinks[0], record->filePath);
    }
  }
  *number = found;

  if (recordingTree != nullptr) {
    if (!drawLocked)
      recordingTree->AddTextureNode(int(found));
    else
      recordingTree->AddTexture(int(found), record != nullptr ? record->glNames[0] : 0, uint32_t(w), uint32_t(h),
                                uint32_t(channels), uint32_t(n), type, block, key);
  }
  return S_OK;
}
