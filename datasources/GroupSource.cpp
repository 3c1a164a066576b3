/*
 * Composes the tiles of a group layer from the tiles of its member data sets. PutChildrenDatasets
 * must supply the members first; it orders them so that the last one lies on top. GetTile then
 * takes over a member's tile file where it can, settles the tile from the topmost opaque member,
 * or blends the members from the bottom up. Colours gather in the work buffer multiplied by their
 * alpha, and Output divides it out again. That buffer and the alpha and flag fields belong to the
 * object, so two GetTile calls on one source must not overlap.
 */
#include "datasources/GroupSource.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "datasources/ComQuery.h"
#include "datasources/DataSourceHost.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/GroupBlending.h"
#include "platform/objectmodel/TextureCodec.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Files.h"

namespace {

constexpr char16_t kConsolidationValue[] = u"Cache Consolidation Shortcut";
constexpr DWORD kConsolidationValueBytes = 520;
// Room for 512 x 512 pixels of 4 bytes; GetTile grows the buffer for larger tiles.
constexpr int kInitialWorkBytes = 1 << 20;
constexpr int kLocalDoneFlags = 32;

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Copies (or moves) a child's tile file to the group's tile path, making the
// group's face, level and row folders first. Failures are left as they are:
// the tile is then simply produced again the next time.
void TakeOverTileFile(const std::u16string& from, vozDataSet* group, int face, int level, int row, int column,
                      bool move) {
  orbicon::MakeTileFolders(group->GetDataPath(), face, level, row);
  const std::u16string to = orbicon::TilePath(group->GetDataPath(), face, level, row, column);
  if (move)
    MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
  else
    CopyFileW(from.c_str(), to.c_str(), FALSE);
}

}  // namespace

// One child's tile as it is blended: 4-byte pixels, or 16-bit 5-5-5-1 ones.
struct GroupSource::ChildTile {
  // Borrowed: points at the loaded tile or at GetTile's decoded pixels.
  const uint8_t* data = nullptr;
  bool sixteenBit = false;

  // Colour bytes and whether the pixel covers anything.
  bool Pixel(size_t index, uint8_t colour[3]) const {
    if (sixteenBit) {
      uint16_t v = 0;
      std::memcpy(&v, data + 2 * index, 2);
      // Red sits in bits 11-15, green in 6-10, blue in 1-5 and coverage in bit 0, so 0xF801 gives
      // (248, 0, 0), covered.
      colour[0] = static_cast<uint8_t>((v >> 8) & 0xF8);
      colour[1] = static_cast<uint8_t>((v >> 3) & 0xF8);
      colour[2] = static_cast<uint8_t>((v & 0x3E) << 2);
      return (v & 1) != 0;
    }
    const uint8_t* p = data + 4 * index;
    colour[0] = p[0];
    colour[1] = p[1];
    colour[2] = p[2];
    // Any non-zero alpha counts as full coverage; the blend weight comes from the child's layer,
    // not from the pixel.
    return p[3] != 0;
  }
};

GroupSource::GroupSource(bool engineFlag, bool sourceFlag, gmxtManager* manager, IUnknown* display,
                         IUnknown* groupLayer)
    : ZyrDataSource(engineFlag, sourceFlag, display, nullptr, kReadsDirectly), groupLayer_(groupLayer) {
  if (groupLayer_ != nullptr) groupLayer_->AddRef();
  ClearError();
  if (display == nullptr || manager == nullptr) {
    SetError(1, "GroupSource: Invalid argument(s)");
    return;
  }
  EnsureWorkBuffer(kInitialWorkBytes);
  SetSourceSize(1, 1, 0);
  ReadConsolidationMode();
}

GroupSource::~GroupSource() {
  if (groupLayer_ != nullptr) groupLayer_->Release();
  groupLayer_ = nullptr;
  // Whatever clean-up did not free yet (a source destroyed without it).
  std::free(children_);
  std::free(values_);
  std::free(work_);
}

void GroupSource::ReadConsolidationMode() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS || key == nullptr) return;
  // A text other than "Move" (any case) selects copying, which leaves the child's file in place.
  String text;
  // Anything that is not a terminated text of the right type and size
  // leaves the shortcut off; the value is never written back.
  if (velmar::ReadRegistryText(key, kConsolidationValue, &text, kConsolidationValueBytes))
    consolidation_ = text.EqualsNoCase(u"Move") ? kConsolidationMove : kConsolidationCopy;
  RegCloseKey(key);
  if (IGroupLayerBlending* blending = QueryFrom<IGroupLayerBlending>(groupLayer_)) {
    VARIANT_BOOL on = VARIANT_FALSE;
    if (SUCCEEDED(blending->get_BlendAllMembers(&on))) fullBlend_ = on != VARIANT_FALSE;
    blending->Release();
  }
}

// The old contents are not carried over, and the buffer never shrinks here. When the allocation
// fails, the earlier buffer and its size stay valid.
bool GroupSource::EnsureWorkBuffer(int bytes) {
  if (bytes <= workBytes_ && work_ != nullptr) return true;
  auto* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  if (grown == nullptr) return false;
  std::free(work_);
  work_ = grown;
  workBytes_ = bytes;
  return true;
}

// Takes ownership of children and values, which must come from malloc since they go to std::free;
// keys stays the caller's but is reordered in place. The arrays held so far are freed first, so
// the pointer from GetChildrenDatasets must not be passed back in.
void GroupSource::PutChildrenDatasets(vozDataSet* group, int count, vozDataSet** children, void* values, int* keys) {
  std::free(children_);
  std::free(values_);
  children_ = nullptr;
  values_ = nullptr;
  auto* smoothing = static_cast<int32_t*>(values);
  if (count > 0) {
    // Descending keys; equal keys keep their order.
    if (children != nullptr && keys != nullptr) {
      for (int i = 1; i < count; ++i) {
        // The strict comparison keeps the sort stable: keys 3, 7, 7 become 7, 7, 3 with the two
        // sevens in their first order. The smoothing values move along because they are looked up
        // by the child's index.
        for (int j = i; j > 0 && keys[j - 1] < keys[j]; --j) {
          std::swap(keys[j - 1], keys[j]);
          std::swap(children[j - 1], children[j]);
          if (smoothing != nullptr) std::swap(smoothing[j - 1], smoothing[j]);
        }
      }
    }
    children_ = children;
    values_ = smoothing;
    UpdateDrawingPriority(group);
  } else {
    std::free(children);
    std::free(values);
  }
  count_ = count;
}

void GroupSource::UpdateDrawingPriority(vozDataSet* group) {
  if (group == nullptr || display_ == nullptr || groupLayer_ == nullptr) return;
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getLayerGlobeProperties == nullptr) return;
  IUnknown* found = nullptr;
  host.getLayerGlobeProperties(display_, groupLayer_, &found);
  ILayerGlobeProperties* properties = QueryFrom<ILayerGlobeProperties>(found);
  // QueryFrom added its own reference, so the first one can go whether or not the query succeeded.
  if (found != nullptr) found->Release();
  if (properties == nullptr) return;
  LONG v = 0;
  properties->get_DrawingPriority(&v);
  const int L = group->GetMaxLevel();
  // Bits 1-5 hold 31 - L only for a level the five bits can hold (-1 while
  // unknown would run into the geometry bits); otherwise they keep theirs.
  const LONG levelBits = (L >= 0 && L <= 31) ? 2 * (31 - L) : 2 * ((v / 2) % 32);
  // The other fields are copied from the old word: bit 0, bits 6-8 and bits 9-19. With v = 1665 (1
  // + 128 + 1536) and L = 19, the level bits are 2 * 12 = 24 and the word becomes 1689.
  const LONG word = v % 2 + levelBits + 64 * ((v / 64) % 8) + 512 * ((v / 512) % 2048);
  properties->put_DrawingPriority(word);
  properties->Release();
  if (host.putLayerDrawingPriority != nullptr) host.putLayerDrawingPriority(display_, groupLayer_, word);
}

// The array stays owned by this object and is valid only until the next PutChildrenDatasets or
// CleanUp.
vozDataSet** GroupSource::GetChildrenDatasets(int* count) {
  if (count != nullptr) *count = count_;
  return children_;
}

// Pointers and counts are reset together, so the destructor does not free the arrays twice and a
// later GetTile finds no children and returns -1.
void GroupSource::CleanUp() {
  ReleaseMember(display_);
  ReleaseMember(groupLayer_);
  std::free(children_);
  std::free(values_);
  children_ = nullptr;
  values_ = nullptr;
  count_ = 0;
  std::free(work_);
  work_ = nullptr;
  workBytes_ = 0;
}

int GroupSource::ChildAlpha(vozDataSet* child) const {
  const auto* record = static_cast<const LayerInfo*>(child->GetInternalGlobeLayer());
  // Only the first data view's transparency counts; a child without a record or a view is opaque.
  if (record == nullptr || record->dataViews.GetCount() <= 0 || record->dataViews[0] == nullptr) return 255;
  return DataViewEntry::AlphaFor(record->dataViews[0]->transparency);
}

// Fixed-point blend over 256, with colour kept multiplied by alpha. At alpha_ 128, a colour of 200
// over an empty pixel stores (200 * 128) >> 8 = 100 and alpha 128. Once a pixel's alpha is 255 it
// stays 255 under further children, and a colour byte never exceeds the alpha byte.
void GroupSource::BlendPixel(uint8_t* work, const uint8_t colour[3]) {
  for (int c = 0; c < 3; ++c) work[c] = static_cast<uint8_t>((work[c] * inverse_ + colour[c] * alpha_) >> 8);
  work[3] = static_cast<uint8_t>((work[3] * inverse_ + alpha_ * 256) >> 8);
  if (work[3] != 255) notOpaque_ = true;
  if (work[3] > 0) childHasData_ = true;
}

void GroupSource::Blend(const ChildTile& tile, int n, int s, int level, int nodeLevel, int row, int column,
                        bool smooth) {
  uint8_t colour[3];
  // Equal levels map pixel to pixel; below, the node is coarser and only a part of its tile is
  // magnified.
  if (nodeLevel == level) {
    for (size_t k = 0; k < size_t(n) * size_t(n); ++k) {
      if (tile.Pixel(k, colour))
        BlendPixel(work_ + 4 * k, colour);
      else
        notOpaque_ = true;
    }
    return;
  }
  int d = level - nodeLevel;
  int offsetX = 0, offsetY = 0;
  if (d >= 31) {
    offsetX = 0;
    offsetY = 0;
  } else {
    // The low d bits of the column and row locate the tile inside the coarser node. For level 10,
    // node level 8 and column 13, d is 2 and offsetX is 13 & 3 = 1; with n = 512 the source is 128
    // pixels wide and starts at x0 = 128.
    offsetX = column & ((1 << d) - 1);
    offsetY = row & ((1 << d) - 1);
  }
  // A source part cannot be smaller than one pixel, so d is capped at s and the surplus low bits
  // of the offsets are dropped. With s = 8, d = 10 and an offset of 517, the shift is 2 and pixel
  // 129 is chosen.
  if (d > s) {
    const int shift = d - s;
    offsetX = shift >= 31 ? 0 : offsetX >> shift;
    offsetY = shift >= 31 ? 0 : offsetY >> shift;
    d = s;
  }
  const int side = n >> d;
  const int x0 = side * offsetX, y0 = side * offsetY;
  const int scale = 1 << d;
  if (!smooth) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        if (!tile.Pixel(size_t(y0 + y) * size_t(n) + size_t(x0 + x), colour)) {
          notOpaque_ = true;
          continue;
        }
        uint8_t* first = work_ + 4 * (size_t(y) * scale * size_t(n) + size_t(x) * scale);
        BlendPixel(first, colour);
        for (int i = 0; i < scale; ++i) {
          for (int j = 0; j < scale; ++j) {
            if (i != 0 || j != 0)
              std::memcpy(work_ + 4 * ((size_t(y) * scale + i) * size_t(n) + size_t(x) * scale + j), first, 4);
          }
        }
      }
    }
    return;
  }
  // Bilinear magnification: with scale 4 and x0 = 128, output column 6 samples x = 129.5, halfway
  // between source pixels 129 and 130.
  const float step = 1.0f / static_cast<float>(scale);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const float fy = static_cast<float>(i) * step + static_cast<float>(y0);
      const float fx = static_cast<float>(j) * step + static_cast<float>(x0);
      const int y = static_cast<int>(fy), x = static_cast<int>(fx);
      const float ty = fy - static_cast<float>(y), tx = fx - static_cast<float>(x);
      int sum[3] = {0, 0, 0};
      float total = 0.0f;
      auto add = [&](int px, int py, float weight) {
        uint8_t c[3];
        // An uncovered neighbour adds neither colour nor weight; the division by total below then
        // keeps edges from darkening.
        if (!tile.Pixel(size_t(py) * size_t(n) + size_t(px), c)) return;
        for (int k = 0; k < 3; ++k) sum[k] += static_cast<int>(static_cast<float>(c[k]) * weight);
        total += weight;
      };
      if (tx < 0.9999f && ty < 0.9999f) add(x, y, (1.0f - tx) * (1.0f - ty));
      // The bounds on x and y keep reads inside the tile. In the last column at tx = 0.5 and ty =
      // 0, only the pixel itself counts: 200 adds 100, and 100 / 0.5 gives 200 back.
      if (x < n - 1 && tx > 0.0001f && ty < 0.9999f) add(x + 1, y, tx * (1.0f - ty));
      if (y < n - 1 && tx < 0.9999f && ty > 0.0001f) add(x, y + 1, (1.0f - tx) * ty);
      if (x < n - 1 && y < n - 1 && tx > 0.0001f && ty > 0.0001f) add(x + 1, y + 1, tx * ty);
      if (total <= 0.00001f) {
        notOpaque_ = true;
        continue;
      }
      for (int k = 0; k < 3; ++k) colour[k] = static_cast<uint8_t>(static_cast<int>(static_cast<float>(sum[k]) / total) & 0xFF);
      BlendPixel(work_ + 4 * (size_t(i) * size_t(n) + size_t(j)), colour);
    }
  }
}

void GroupSource::Output(uint8_t* buffer, int n) const {
  for (size_t k = 0; k < size_t(n) * size_t(n); ++k) {
    const uint8_t* w = work_ + 4 * k;
    uint8_t* out = buffer + 4 * k;
    const int A = w[3];
    // Undoes the multiplication by alpha: a stored 100 at alpha 128 comes out as 199. Empty pixels
    // are written as zero, which also avoids dividing by zero.
    for (int c = 0; c < 3; ++c) out[c] = A == 0 ? 0 : static_cast<uint8_t>(static_cast<int>(w[c] * 255.0 / A));
    out[3] = static_cast<uint8_t>(A);
  }
}

// Returns -1 on failure, 0 when buffer holds the composed tile, and kTakenOver when a child's file
// was passed to the group. The size in bytes is not read on entry, so buffer must have room for n
// * n * 4 bytes.
int GroupSource::GetTile(bool requestFlag, uint8_t* buffer, int* bytes, vozDataSet* group, int face, int level,
                         int row, int column, bool* hasData, bool* uniform) {
  if (hasData != nullptr) *hasData = false;
  if (uniform != nullptr) *uniform = true;
  if (group == nullptr || buffer == nullptr || bytes == nullptr) return -1;
  const int n = group->GetTileSize();
  const int s = group->GetTileLogSize();
  // The upper limit keeps tileBytes within an int: 16384 * 16384 * 4 is 2^30, while the next power
  // of two would overflow.
  if (n <= 0 || n > 16384) return -1;
  const int tileBytes = n * n * 4;
  *bytes = tileBytes;
  // The work buffer is made for the data set's tile size.
  if (!EnsureWorkBuffer(tileBytes)) {
    SetError(1, "GroupSource: Bad data source");
    return -1;
  }
  std::memset(work_, 0, size_t(tileBytes));
  if (count_ <= 0 || children_ == nullptr) return -1;

  // Which children have a node at the requested level.
  int having = 0;
  vozDataSet* only = nullptr;
  for (int i = 0; i < count_; ++i) {
    vozDataSet* child = children_[i];
    if (child == nullptr || child->GetFaceDepth(face) == 0) continue;
    int nodeLevel = -1, nodeRow = -1, nodeColumn = -1;
    child->FindMQTNode(face, level, row, column, &nodeLevel, &nodeRow, &nodeColumn, false);
    // The node found may be a coarser one, which does not count here.
    if (nodeLevel != level) continue;
    ++having;
    only = child;
    // Without consolidation it is enough to know that one child has the node; the shortcut below
    // needs to know that exactly one does.
    if (consolidation_ == kConsolidationOff) break;
  }
  // When no child reaches this level the tile is left transparent, even if coarser nodes could be
  // magnified.
  if (having == 0) {
    std::memcpy(buffer, work_, size_t(tileBytes));
    return 0;
  }
  // On this path buffer is not filled and hasData stays false; only the file changes place.
  if (consolidation_ != kConsolidationOff && having == 1 && !requestFlag) {
    const std::u16string from = orbicon::TilePath(only->GetDataPath(), face, level, row, column);
    if (FileExists(from)) {
      TakeOverTileFile(from, group, face, level, row, column, consolidation_ == kConsolidationMove);
      return kTakenOver;
    }
  }

  // These flags outlive the first pass, so a child found unusable or empty there is not loaded
  // again in the second.
  bool localDone[kLocalDoneFlags] = {};
  std::vector<bool> heapDone;
  if (count_ > kLocalDoneFlags) heapDone.assign(size_t(count_), false);
  auto done = [&](int i) -> bool { return count_ > kLocalDoneFlags ? heapDone[size_t(i)] : localDone[i]; };
  auto markDone = [&](int i) {
    if (count_ > kLocalDoneFlags)
      heapDone[size_t(i)] = true;
    else
      localDone[i] = true;
  };

  std::vector<uint8_t> decoded;
  // Pass 0 walks from the top child down, hoping that one opaque tile decides; pass 1 starts from
  // a cleared buffer and blends from the bottom up. With fullBlend_ set, only pass 1 runs.
  for (int pass = fullBlend_ ? 1 : 0; pass < 2; ++pass) {
    const bool topDown = pass == 0;
    if (!topDown) std::memset(work_, 0, size_t(tileBytes));
    notOpaque_ = false;
    bool blendNext = false;
    for (int step = 0; step < count_ && !blendNext; ++step) {
      const int i = topDown ? count_ - 1 - step : step;
      vozDataSet* child = children_[i];
      if (done(i) || child == nullptr || child->GetFaceDepth(face) == 0) continue;
      alpha_ = ChildAlpha(child);
      inverse_ = 256 - alpha_;
      // A translucent child lets those below show through, so the top-down attempt ends here,
      // before its node is even looked up.
      if (topDown && alpha_ < 255) {
        blendNext = true;
        break;
      }
      int nodeLevel = -1, nodeRow = -1, nodeColumn = -1;
      child->FindMQTNode(face, level, row, column, &nodeLevel, &nodeRow, &nodeColumn, false);
      if (nodeLevel < 0 || nodeLevel > level) continue;
      // Coarser nodes take part only in the bottom-up pass.
      if (topDown && nodeLevel != level) continue;

      // Children are read as tiles of the group's size; one of another size
      // is skipped before its tile is asked for.
      if (child->GetTileSize() != n) {
        markDone(i);
        continue;
      }
      vozManager* manager = child->GetManager();
      const TileLoadingCallbackFn load = manager != nullptr ? manager->GetCallbacks().tileLoading : nullptr;
      void* data = nullptr;
      int size = tileBytes;
      bool empty = false, childData = false, childUniform = false;
      if (load == nullptr ||
          !load(requestFlag, callbackContext_, child, nullptr, &data, &size, face, nodeLevel, nodeRow, nodeColumn,
                &empty, &childData, &childUniform, !topDown) ||
          !childData || data == nullptr) {
        markDone(i);
        continue;
      }
      const bool smooth = (values_ != nullptr && values_[i] != 0) || child->GetTextureMode() != 0;
      ChildTile tile;
      tile.data = static_cast<const uint8_t*>(data);
      const bool dxt5 = child->GetCompressionType() == kCompressionGpu && child->GetDataFormat() == 5;
      const size_t pixels = size_t(n) * size_t(n);
      // The byte count must agree with the format: for n = 256 that is 65536 for DXT5, 131072 for
      // 16-bit pixels and 262144 for 4-byte ones.
      if (dxt5 && size_t(size) == pixels) {
        // DXT5 blocks: 16 bytes for every 16 pixels.
        decoded.assign(pixels * 4, 0);
        ITextureCodec* codec = nullptr;
        const HRESULT made = PlinCreateInstance(CLSID_TextureCodec, nullptr, CLSCTX_INPROC_SERVER,
                                                ITextureCodec::kIID, reinterpret_cast<void**>(&codec));
        const HRESULT hr = SUCCEEDED(made) && codec != nullptr
                               ? codec->DecodeTexture(kTextureFormatDxt5, kTextureTarget2D, kTextureUnsignedByte, 4,
                                                      n, n, size, tile.data, decoded.data())
                               : E_FAIL;
        if (codec != nullptr) codec->Release();
        // A failed decode fails the whole tile, whereas a child that cannot be loaded is only
        // skipped.
        if (FAILED(hr)) return -1;
        // Only tile.data moves to the decoded pixels; data keeps pointing at the delivered bytes,
        // which the take-over below hands out.
        tile.data = decoded.data();
      } else if (child->GetDataFormat() == 2 && size_t(size) == pixels * 2) {
        tile.sixteenBit = true;
      } else if (size_t(size) != pixels * 4) {
        // Not a tile of the group's size in a form the group reads.
        markDone(i);
        continue;
      }
      // Cleared for each child, so that after Blend the two flags describe this child's
      // contribution alone.
      childHasData_ = false;
      notOpaque_ = false;
      Blend(tile, n, s, level, nodeLevel, row, column, smooth);
      if (!childHasData_) {
        markDone(i);
        notOpaque_ = false;
        continue;
      }
      if (hasData != nullptr) *hasData = true;
      if (!childUniform && uniform != nullptr) *uniform = false;
      if (!topDown) continue;
      // Gaps in the top child must show the children below, so the second pass starts over with
      // all of them.
      if (notOpaque_) {
        blendNext = true;
        break;
      }
      // The opaque top child decides the tile.
      const std::u16string from = orbicon::TilePath(child->GetDataPath(), face, level, row, column);
      // The stored file can serve as the group's tile only if format, compression and quality all
      // match. It is copied here whatever the consolidation mode, so the child keeps its own.
      if (group->GetDataFormat() == child->GetDataFormat() &&
          group->GetCompressionType() == child->GetCompressionType() &&
          group->GetCompressionQuality() == child->GetCompressionQuality() && FileExists(from)) {
        TakeOverTileFile(from, group, face, level, row, column, false);
        // The delivered data may live in the buffer the caller handed in.
        std::memmove(buffer, data, size_t(size));
        *bytes = size;
        return kTakenOver;
      }
      Output(buffer, n);
      return 0;
    }
    // A top-down pass that walked every child without a translucent one
    // gives its tile as it stands.
    if (topDown && !blendNext) break;
  }
  Output(buffer, n);
  return 0;
}
