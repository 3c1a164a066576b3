// The saved byte form of a drawing tree: a header, then one record per node
// in slot order (empty slots left out, links rewritten to saved indices).
// Little-endian throughout, read field by field so that nothing depends on
// the alignment of the caller's buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "render/cachetree/CacheTreeDisplay.h"
#include "render/cachetree/GCacheTree.h"

namespace {

// Load accepts this version and lower ones; version 0 has no font block in its header.
constexpr uint32_t kVersion = 1;
// Stored where the root index goes when the tree has no root, because the header field is
// unsigned.
constexpr uint32_t kNoRoot = 0xFFFFFFFFu;
// Counted in UTF-16 units without the closing zero. Save cuts a longer name to this length and
// Load refuses one, so both must use the same limit.
constexpr int kMaxFontUnits = 255;
constexpr int kMaxPendingPerPrimitive = 256;
// Vertex bytes allowed per piece. Divided by the vertex size it gives the vertex limit M: with 8
// floats per vertex, 2097152 / 32 = 65536 vertices.
constexpr int64_t kPieceBytes = 2097152;
constexpr uint32_t kTriangles = 4;

// Turns an index into the pending array into a link that can't be mistaken for a slot index or for
// -1, "no link". Pending 0 becomes -2 and pending 3 becomes -5; Load reverses it with -(link + 2).
int32_t Encode(int p) { return -(p + 2); }

void RaiseLowMemory() {
  // The hook is optional, so an unset one is skipped.
  const CacheTreeDisplayOps& ops = GetCacheTreeDisplayOps();
  if (ops.lowMemory) ops.lowMemory();
}

}  // namespace

// Reading state and the splitting of primitives, kept out of the header.
struct CacheTreeLoader {
  GCacheTree& tree;
  const uint8_t* data;
  int64_t length;
  int64_t pos = 0;
  // When set, primitives point into the caller's buffer instead of owning copies, and they are not
  // split.
  bool borrow;
  // Next-sibling links to re-point at the last piece of a split primitive:
  // {index of the node whose previous link to fix, last piece encoding}.
  std::vector<std::pair<int32_t, int32_t>> prevFixups;

  // Compares against the bytes left instead of adding n to pos, so a huge n can't overflow. A
  // negative n fails too.
  bool Has(int64_t n) const { return n >= 0 && pos <= length && n <= length - pos; }
  // Copies the bytes out because a field may sit at any address. On failure neither pos nor *out
  // changes.
  template <typename T>
  bool Read(T* out) {
    if (!Has(sizeof(T))) return false;
    std::memcpy(out, data + pos, sizeof(T));
    pos += sizeof(T);
    return true;
  }

  // Queues a piece until Load knows how many records there are. On failure the node is not taken
  // over and the caller must still free it.
  bool AddPending(GCacheNode* node) {
    if (tree.pendingCount_ >= tree.pendingCapacity_) {
      const int capacity = tree.pendingCapacity_ + 16;
      // The result goes to a local first: when realloc fails, the old array is still valid and
      // still belongs to the tree.
      auto* grown = static_cast<GCacheNode**>(std::realloc(tree.pending_, sizeof(GCacheNode*) * size_t(capacity)));
      if (!grown) return false;
      tree.pending_ = grown;
      tree.pendingCapacity_ = capacity;
    }
    tree.pending_[tree.pendingCount_++] = node;
    return true;
  }

  // One piece: a copy of the vertices its ranges cover, ranges rebased.
  GCachePrimitive* MakePiece(const GCachePrimitive& header, const uint8_t* vertexBytes, int fpv,
                             const std::vector<GCacheRange>& ranges) {
    // The copied span runs from the lowest first vertex to the highest end, gaps included. Ranges
    // (300, count 30) and (400, count 20) give lo 300 and hi 420: 120 vertices are copied and the
    // ranges then start at 0 and 100.
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
    for (const GCacheRange& r : ranges) {
      // A first of -1 refers to no vertices; counting it would pull lo below zero.
      if (r.first < 0) continue;
      lo = std::min<int64_t>(lo, r.first);
      hi = std::max<int64_t>(hi, int64_t(r.first) + r.count);
    }
    // With nothing but -1 ranges lo is still the maximum; the span becomes empty and the piece
    // gets no vertex array.
    if (lo > hi) lo = hi = 0;
    auto* piece = new (std::nothrow) GCachePrimitive;
    if (!piece) return nullptr;
    // Copies the shared node part, kind and links included, so each piece starts with the record's
    // parent. Split then rewrites the sibling and child links.
    static_cast<GCacheNode&>(*piece) = static_cast<const GCacheNode&>(header);
    piece->format = header.format;
    const size_t bytes = size_t(hi - lo) * size_t(fpv) * 4;
    if (bytes) {
      piece->vertices = static_cast<float*>(std::malloc(bytes));
      if (!piece->vertices) {
        delete piece;
        return nullptr;
      }
      std::memcpy(piece->vertices, vertexBytes + lo * fpv * 4, bytes);
    }
    if (!ranges.empty()) {
      piece->ranges = static_cast<GCacheRange*>(std::malloc(ranges.size() * sizeof(GCacheRange)));
      if (!piece->ranges) {
        std::free(piece->vertices);
        delete piece;
        return nullptr;
      }
      for (size_t i = 0; i < ranges.size(); ++i) {
        GCacheRange r = ranges[i];
        if (r.first >= 0) r.first = int32_t(r.first - lo);
        GCacheTree::SetRange(piece->ranges, int64_t(i), r);
      }
    }
    piece->rangeCount = piece->rangeCapacity = int32_t(ranges.size());
    piece->vertexCount = piece->vertexCapacity = int32_t(hi - lo);
    return piece;
  }

  // Deals the ranges out into pieces of at most M vertices (a GL_TRIANGLES
  // range that crosses M is cut at a multiple of 3). The first piece takes
  // the record's place; the others become pending pieces chained after it.
  GCachePrimitive* Split(const GCachePrimitive& header, const uint8_t* vertexBytes, int fpv,
                         const std::vector<GCacheRange>& all, bool* ok) {
    *ok = true;
    // M for this vertex size, and below it M rounded down to whole triangles. With 8 floats per
    // vertex m is 65536 and m3 is 65535.
    const int64_t m = kPieceBytes / (int64_t(fpv) * 4);
    const int64_t m3 = m / 3 * 3;
    std::vector<std::vector<GCacheRange>> pieces;
    size_t i = 0;
    int pendingMade = 0;
    auto room = [&] { return pendingMade < kMaxPendingPerPrimitive || pieces.empty(); };
    while (i < all.size() && room()) {
      std::vector<GCacheRange> piece;
      int64_t total = 0;
      // Takes ranges until the sum passes M, so the last one taken is the one that crosses the
      // limit and is dealt with below.
      while (i < all.size()) {
        piece.push_back(all[i]);
        total += all[i].count;
        ++i;
        if (total > m) break;
      }
      std::vector<std::vector<GCacheRange>> cuts;
      if (total > m) {
        GCacheRange& last = piece.back();
        const int64_t over = total - m;
        // The excess rounded up to a multiple of 3. With m = 65536, one triangle range of 99999
        // has over = 34463 and cut = 34464, leaving 65535 here and 34464 for the following piece.
        const int64_t cut = 3 * ((over + 2) / 3);
        // Cutting is done just for triangle lists, since strips and fans share vertices between
        // neighbours. More than 999 vertices of the range must also fit in this piece; otherwise
        // it is moved whole.
        if (last.mode == kTriangles && last.count - over > 999 && last.count - cut >= 3 && last.first >= 0) {
          last.count = int32_t(last.count - cut);
          int64_t from = int64_t(last.first) + last.count;
          // The part cut off may itself exceed M, so it is dealt out in chunks of at most m3
          // vertices, each a piece of its own.
          for (int64_t left = cut; left > 0;) {
            const int64_t n = std::min(left, m3);
            cuts.push_back({GCacheRange{kTriangles, int32_t(from), int32_t(n)}});
            from += n;
            left -= n;
          }
        } else if (piece.size() > 1) {
          // Hands the crossing range back, to head the next piece. A range alone in its piece
          // stays even when it is over M, so every round uses up at least one range and the loop
          // ends.
          piece.pop_back();
          --i;
        }
      }
      if (!pieces.empty()) ++pendingMade;
      pieces.push_back(std::move(piece));
      for (auto& c : cuts) {
        if (pendingMade >= kMaxPendingPerPrimitive) break;
        ++pendingMade;
        pieces.push_back(std::move(c));
      }
    }
    // Relies on at least one range having been passed in; ReadRecord checks rangeCount before
    // calling.
    GCachePrimitive* first = MakePiece(header, vertexBytes, fpv, pieces[0]);
    if (!first) {
      *ok = false;
      return nullptr;
    }
    if (pieces.size() == 1) return first;
    const int32_t firstChild = header.firstChild;
    // The child link moves to the last piece, so drawing reaches the children once, after all the
    // pieces.
    first->firstChild = -1;
    GCachePrimitive* previous = first;
    int32_t previousLink = -1;  // the caller's index of the first piece, set below
    std::vector<GCachePrimitive*> made;
    for (size_t k = 1; k < pieces.size(); ++k) {
      GCachePrimitive* piece = MakePiece(header, vertexBytes, fpv, pieces[k]);
      // Once AddPending succeeds, the tree holds the piece. If either step fails, just this piece
      // is freed here; the earlier ones stay in the pending array, and the first is returned for
      // the caller to delete.
      if (!piece || !AddPending(piece)) {
        if (piece) {
          std::free(piece->vertices);
          std::free(piece->ranges);
          delete piece;
        }
        *ok = false;
        return first;
      }
      // The slot this piece will get depends on the final record count, so the chain is built with
      // encoded pending indices until Load places them.
      const int32_t link = Encode(tree.pendingCount_ - 1);
      previous->nextSibling = link;
      piece->prevSibling = previousLink;  // -1 marks "the first piece": fixed by the caller
      piece->firstChild = -1;
      previous = piece;
      previousLink = link;
      made.push_back(piece);
    }
    previous->nextSibling = header.nextSibling;
    previous->firstChild = firstChild;  // the children follow the whole primitive
    // The following sibling may be a record not read yet, so its back link can't be changed here.
    // Load applies the list once all records are in.
    if (header.nextSibling >= 0) prevFixups.push_back({header.nextSibling, previousLink});
    firstPieceChain = std::move(made);
    return first;
  }
  // The pending pieces of the latest split, in order. ReadRecord needs the front one, to set its
  // back link to the first piece's slot, and then clears the list.
  std::vector<GCachePrimitive*> firstPieceChain;

  // Reads the counts, proves that both arrays are in the buffer, checks every range, and then
  // either borrows the arrays or copies them. On failure p may already hold an array; the caller
  // frees it.
  bool ReadPrimitive(GCachePrimitive* p) {
    uint32_t format, v, r;
    if (!Read(&format) || !Read(&v) || !Read(&r)) return false;
    if (v > uint32_t(std::numeric_limits<int32_t>::max()) || r > uint32_t(std::numeric_limits<int32_t>::max()))
      return false;
    const int fpv = GCacheTree::FloatsPerVertex(format);
    // Computed in 64 bits, as the counts can reach the int32 maximum. An unknown format has 0
    // floats per vertex, so no vertex bytes are expected, matching what Save writes.
    const int64_t vertexBytes = int64_t(v) * fpv * 4;
    const int64_t rangeBytes = int64_t(r) * 12;
    if (!Has(vertexBytes) || !Has(vertexBytes + rangeBytes)) return false;
    const uint8_t* vertexData = data + pos;
    const uint8_t* rangeData = data + pos + vertexBytes;
    pos += vertexBytes + rangeBytes;
    // Allocated after the length check, so a range count larger than the data is refused before it
    // can ask for memory.
    std::vector<GCacheRange> ranges(r);
    for (uint32_t i = 0; i < r; ++i) {
      GCacheRange range = GCacheTree::GetRange(reinterpret_cast<const GCacheRange*>(rangeData), i);
      // A range must lie inside the vertex array: glDrawArrays reads it.
      if (range.count < 0 || range.first < -1 || (range.first == -1 && range.count != 0)) return false;
      // The sum is widened so it can't wrap. With v = 10, first 8 and count 2 pass, while count 3
      // fails. MakePiece relies on this check when it copies vertices without one of its own.
      if (range.first >= 0 && int64_t(range.first) + range.count > int64_t(v)) return false;
      ranges[i] = range;
    }
    p->format = format;
    // The arrays stay in the caller's buffer, which must therefore outlive the tree's use of them.
    // Capacity equals count, so there is no spare room to append into.
    if (borrow) {
      p->vertices = v && fpv ? reinterpret_cast<float*>(const_cast<uint8_t*>(vertexData)) : nullptr;
      p->ranges = r ? reinterpret_cast<GCacheRange*>(const_cast<uint8_t*>(rangeData)) : nullptr;
      p->vertexCount = p->vertexCapacity = int32_t(v);
      p->rangeCount = p->rangeCapacity = int32_t(r);
      return true;
    }
    if (fpv == 0) {  // an unknown format: kept, never drawn
      p->vertexCount = p->vertexCapacity = int32_t(v);
      if (r) {
        p->ranges = static_cast<GCacheRange*>(std::malloc(size_t(rangeBytes)));
        if (!p->ranges) return RaiseLowMemory(), false;
        std::memcpy(p->ranges, rangeData, size_t(rangeBytes));
      }
      p->rangeCount = p->rangeCapacity = int32_t(r);
      return true;
    }
    if (vertexBytes) {
      p->vertices = static_cast<float*>(std::malloc(size_t(vertexBytes)));
      if (!p->vertices) return RaiseLowMemory(), false;
      std::memcpy(p->vertices, vertexData, size_t(vertexBytes));
    }
    if (rangeBytes) {
      p->ranges = static_cast<GCacheRange*>(std::malloc(size_t(rangeBytes)));
      // The vertices allocated above stay attached to p, and ReadRecord frees them when this
      // returns false.
      if (!p->ranges) return RaiseLowMemory(), false;
      std::memcpy(p->ranges, rangeData, size_t(rangeBytes));
    }
    p->vertexCount = p->vertexCapacity = int32_t(v);
    p->rangeCount = p->rangeCapacity = int32_t(r);
    return true;
  }
};

// ---------------------------------------------------------------- saving

bool GCacheTree::GrowBuffer(int64_t bytes) {
  if (bytes < 0) return false;
  if (savePosition_ + bytes <= saveCapacity_) return true;
  const int64_t capacity = saveCapacity_ + std::max<int64_t>(bytes, 2048);
  // Save reports its length as a uint32_t, so the buffer may not outgrow that type.
  if (capacity > int64_t(std::numeric_limits<uint32_t>::max())) return false;
  auto* grown = static_cast<uint8_t*>(std::realloc(saveBuffer_, size_t(capacity)));
  // The old buffer and its capacity are left as they were, so a later Save can still use them.
  if (!grown) return false;
  saveBuffer_ = grown;
  saveCapacity_ = capacity;
  return true;
}

namespace {

// Appends to the tree's save buffer. The first failed growth clears ok and turns later writes into
// no-ops, so Save can write field after field and test once at the end.
struct Writer {
  GCacheTree& tree;
  // References to the tree's own members: GrowBuffer may move the buffer, and it judges the space
  // left by the same position that Bytes advances.
  uint8_t*& buffer;
  int64_t& pos;
  bool ok = true;
  void Bytes(const void* p, int64_t n) {
    if (!ok || n == 0) return;
    if (!tree.GrowBuffer(n)) {
      ok = false;
      return;
    }
    std::memcpy(buffer + pos, p, size_t(n));
    pos += n;
  }
  template <typename T>
  void Put(T value) {
    Bytes(&value, sizeof(T));
  }
};

}  // namespace

// Returns the tree's own buffer, not a copy: the next Save overwrites it and may move it, so the
// caller must use or copy the bytes before then. On failure the result is null and *length is 0.
const uint8_t* GCacheTree::Save(double globeRadius, uint32_t* length) {
  if (length) *length = 0;
  // Zero, negative and NaN radii all fail the comparison and become 1.0. The tree keeps the value
  // after the save.
  radius = globeRadius > 0 ? globeRadius : 1.0;
  savePosition_ = 0;
  // Image nodes have no saved form a reader could take back.
  for (int i = 0; i < nodeCapacity_; ++i) {
    if (nodes_[i] && nodes_[i]->kind == kGCacheImage) return nullptr;
  }
  // Numbers the filled slots in a pass of their own, because a link may name a node written later.
  // With slots 0, 2 and 5 filled, a link to 5 is saved as 2.
  std::vector<int32_t> saved(size_t(nodeCapacity_), -1);
  int32_t next = 0;
  for (int i = 0; i < nodeCapacity_; ++i) {
    if (nodes_[i]) saved[size_t(i)] = next++;
  }
  // Links to an empty slot or outside the array are saved as -1.
  auto compact = [&](int32_t link) { return link >= 0 && link < nodeCapacity_ ? saved[size_t(link)] : -1; };
  Writer w{*this, saveBuffer_, savePosition_};
  w.Put<uint32_t>(kVersion);
  w.Put<uint32_t>(flags);
  const int32_t savedRoot = compact(root);
  w.Put<uint32_t>(savedRoot < 0 ? kNoRoot : uint32_t(savedRoot));
  w.Put<uint32_t>(hasOrigin ? 1 : 0);
  if (hasOrigin) {
    for (double o : origin) w.Put<double>(o);
  }
  UpdateFloatBounds();
  w.Put<float>(size);
  w.Put<uint32_t>(fontRecord ? 1 : 0);
  if (fontRecord) {
    // The name is written without a length; the zero unit after it is what ends it for Load. A
    // 300-unit name keeps its first 255 units.
    const int units = std::min(fontRecord->name.Length(), kMaxFontUnits);
    w.Bytes(fontRecord->name.c_str(), int64_t(units) * 2);
    w.Put<uint16_t>(0);
    w.Put<double>(fontRecord->size);
    w.Put<uint32_t>(fontRecord->style);
  }
  for (int i = 0; i < nodeCapacity_ && w.ok; ++i) {
    const GCacheNode* node = nodes_[i];
    if (!node) continue;
    // A 20-byte record header: kind, a reserved field, then four links. ReadRecord takes the links
    // in this same order, so the two must change together.
    w.Put<uint16_t>(node->kind);
    w.Put<uint16_t>(0);
    w.Put<int32_t>(compact(node->firstChild));
    w.Put<int32_t>(compact(node->parent));
    w.Put<int32_t>(compact(node->nextSibling));
    w.Put<int32_t>(compact(node->prevSibling));
    switch (node->kind) {
      case kGCachePrimitive: {
        const auto* p = static_cast<const GCachePrimitive*>(node);
        const int fpv = FloatsPerVertex(p->format);
        w.Put<uint32_t>(p->format);
        w.Put<uint32_t>(uint32_t(p->vertexCount));
        w.Put<uint32_t>(uint32_t(p->rangeCount));
        // For an unknown format the count is written but no vertices, since their size can't be
        // worked out.
        if (fpv && p->vertices) w.Bytes(p->vertices, int64_t(p->vertexCount) * fpv * 4);
        if (p->ranges) w.Bytes(p->ranges, int64_t(p->rangeCount) * 12);
        break;
      }
      case kGCacheColor: w.Bytes(static_cast<const GCacheColor*>(node)->rgba, 4); break;
      case kGCachePointSize:
      case kGCacheLineWidth: w.Put<float>(static_cast<const GCacheFloat*>(node)->value); break;
      case kGCacheTexture: w.Put<uint32_t>(uint32_t(static_cast<const GCacheTextureNode*>(node)->number)); break;
      default: break;  // groups and unlit markers: the header alone
    }
  }
  const int64_t written = savePosition_;
  savePosition_ = 0;
  if (!w.ok) return nullptr;
  if (length) *length = uint32_t(written);
  return saveBuffer_;
}

// ---------------------------------------------------------------- loading

namespace {

// Has three outcomes: true with a node, true with null for a skipped record, and false. After a
// split that ran out of memory, false can come with a node in *out, which the caller must delete.
bool ReadRecord(CacheTreeLoader& in, GCacheTree& tree, int index, GCacheNode** out) {
  *out = nullptr;
  uint16_t kind, reserved;
  int32_t links[4];
  if (!in.Read(&kind) || !in.Read(&reserved)) return false;
  for (int32_t& link : links) {
    if (!in.Read(&link)) return false;
    if (link < -1) return false;  // -2 and below only ever mean pending pieces
  }
  auto fill = [&](GCacheNode* node) {
    node->kind = kind;
    node->firstChild = links[0];
    node->parent = links[1];
    node->nextSibling = links[2];
    node->prevSibling = links[3];
  };
  switch (kind) {
    case kGCacheGroup:
    case kGCacheUnlit: {
      auto* node = new (std::nothrow) GCacheNode;
      if (!node) return false;
      fill(node);
      *out = node;
      return true;
    }
    case kGCachePrimitive: {
      auto* p = new (std::nothrow) GCachePrimitive;
      if (!p) return false;
      fill(p);
      // Owned arrays are freed by the tree; until the node is placed, here.
      const bool ok = in.ReadPrimitive(p);
      // Splitting needs arrays the tree owns, so borrowed primitives stay whole at any size. The
      // format test comes first because the next line divides by the vertex size, and Split needs
      // at least one range.
      if (ok && !in.borrow && GCacheTree::FloatsPerVertex(p->format) > 0 &&
          int64_t(p->vertexCount) > kPieceBytes / (int64_t(GCacheTree::FloatsPerVertex(p->format)) * 4) &&
          p->rangeCount > 0) {
        std::vector<GCacheRange> ranges(size_t(p->rangeCount));
        for (int i = 0; i < p->rangeCount; ++i) ranges[size_t(i)] = GCacheTree::GetRange(p->ranges, i);
        bool splitOk = true;
        GCachePrimitive* first =
            in.Split(*p, reinterpret_cast<const uint8_t*>(p->vertices), GCacheTree::FloatsPerVertex(p->format),
                     ranges, &splitOk);
        // The pieces hold copies of their own, so the original record and its arrays can go
        // whether or not the split succeeded.
        std::free(p->vertices);
        std::free(p->ranges);
        delete p;
        // The first piece will be stored at this index by ReadNode, so the second piece's back
        // link can be final already.
        if (first && !in.firstPieceChain.empty()) in.firstPieceChain.front()->prevSibling = index;
        in.firstPieceChain.clear();
        if (!first) RaiseLowMemory();
        *out = first;
        if (!splitOk) RaiseLowMemory();
        return first != nullptr && splitOk;
      }
      if (!ok) {
        // Borrowed pointers lead into the caller's buffer and must not be passed to free.
        if (!in.borrow) {
          std::free(p->vertices);
          std::free(p->ranges);
        }
        delete p;
        return false;
      }
      *out = p;
      return true;
    }
    case kGCacheColor: {
      auto* c = new (std::nothrow) GCacheColor;
      if (!c) return false;
      fill(c);
      if (!in.Has(4)) {
        delete c;
        return false;
      }
      std::memcpy(c->rgba, in.data + in.pos, 4);
      in.pos += 4;
      *out = c;
      return true;
    }
    case kGCachePointSize:
    case kGCacheLineWidth: {
      auto* f = new (std::nothrow) GCacheFloat;
      if (!f) return false;
      fill(f);
      if (!in.Read(&f->value)) {
        delete f;
        return false;
      }
      *out = f;
      return true;
    }
    case kGCacheTexture: {
      auto* t = new (std::nothrow) GCacheTextureNode;
      if (!t) return false;
      fill(t);
      uint32_t number;
      if (!in.Read(&number)) {
        delete t;
        return false;
      }
      t->number = int32_t(number);
      *out = t;
      return true;
    }
    default: {
      // Any other kind must carry a 4-byte length after its header, followed by that many bytes.
      // Skipped records are not counted in link indices: if the third record is skipped, the
      // fourth gets index 2.
      uint32_t skip;
      if (!in.Read(&skip) || !in.Has(skip)) return false;
      in.pos += skip;
      return true;  // no node, no index
    }
  }
  (void)tree;
}

}  // namespace

// Works just while Load has loader_ set. The index advances when a node is stored, so stored nodes
// fill the slots from 0 without gaps.
bool GCacheTree::ReadNode(int* runningIndex) {
  if (!loader_ || !runningIndex) return false;
  GCacheNode* node = nullptr;
  if (!ReadRecord(*loader_, *this, *runningIndex, &node)) {
    // Deletes the first piece left over from a split that failed partway.
    if (node) DeleteNode(node);
    return false;
  }
  if (!node) return true;  // a skipped record
  if (*runningIndex >= nodeCapacity_ && !GrowNodeArray()) {
    DeleteNode(node);
    RaiseLowMemory();
    return false;
  }
  nodes_[(*runningIndex)++] = node;
  return true;
}

// Reads the header into locals, then the records, then checks the links and places the split
// pieces. A null or empty buffer leaves the tree untouched; any later failure leaves it empty,
// with the previous content gone.
bool GCacheTree::Load(const uint8_t* buffer, int length, bool borrow) {
  if (!buffer || length < 1) return false;
  Clear(false);
  ownsArrays = borrow ? 0 : 1;
  CacheTreeLoader in{*this, buffer, length, 0, borrow, {}, {}};
  // Points at a local, so it has to be null again on every way out; fail and the line after the
  // record loop see to that.
  loader_ = &in;
  auto fail = [&] {
    // Nothing partly read stays: a caller that draws the tree finds it empty.
    loader_ = nullptr;
    // Runs before ownsArrays goes back to 1, while the flag still tells whether the arrays of this
    // load were borrowed.
    Clear(false);
    ownsArrays = 1;
    return false;
  };
  uint32_t version, savedFlags, savedRoot, origins;
  if (!in.Read(&version) || version > kVersion) return fail();
  if (!in.Read(&savedFlags) || !in.Read(&savedRoot) || !in.Read(&origins) || origins > 1) return fail();
  double savedOrigin[3] = {};
  if (origins) {
    for (double& o : savedOrigin) {
      if (!in.Read(&o)) return fail();
    }
  }
  float savedSize;
  if (!in.Read(&savedSize)) return fail();
  GCacheFontRecord* font = nullptr;
  // In version 0 the first record follows the size directly.
  if (version >= 1) {
    uint32_t hasFont;
    if (!in.Read(&hasFont) || hasFont > 1) return fail();
    if (hasFont) {
      std::u16string name;
      for (;;) {
        uint16_t unit;
        if (!in.Read(&unit)) return fail();
        // Tested before the length limit, so a name of exactly 255 units with its closing zero is
        // accepted and a 256th unit is refused.
        if (unit == 0) break;
        if (name.size() >= size_t(kMaxFontUnits)) return fail();
        name.push_back(char16_t(unit));
      }
      font = new (std::nothrow) GCacheFontRecord;
      if (!font) return fail();
      font->name = String(name);
      if (!in.Read(&font->size) || !in.Read(&font->style)) {
        // The record belongs to this function until it is assigned to fontRecord below, so fail
        // can't release it.
        delete font;
        return fail();
      }
      font->recorded = 1;
    }
  }
  fontRecord = font;
  flags = savedFlags;
  hasOrigin = uint8_t(origins);
  std::memcpy(origin, savedOrigin, sizeof origin);
  size = savedSize;

  int count = 0;
  // The header holds no record count; records run to the end of the buffer. Each one read consumes
  // at least its 20-byte header, so the loop ends, and stray bytes at the end make the load fail.
  while (in.pos < in.length) {
    if (!ReadNode(&count)) return fail();
  }
  loader_ = nullptr;
  // Links of the file name saved indices below the record count.
  auto fileLinkOk = [&](int32_t link) { return link == -1 || (link >= 0 && link < count); };
  // Sibling links may also be encoded, as Split writes them. With 3 pending pieces -4 is accepted,
  // being piece 2, and -5 is not. Child and parent links must be plain indices.
  auto anyLinkOk = [&](int32_t link) { return fileLinkOk(link) || (link <= -2 && -(link + 2) < pendingCount_); };
  // Checks records and pending pieces alike, before any link is used as an index.
  for (int i = 0; i < count + pendingCount_; ++i) {
    const GCacheNode* n = i < count ? nodes_[i] : pending_[i - count];
    if (!fileLinkOk(n->firstChild) || !fileLinkOk(n->parent) || !anyLinkOk(n->nextSibling) ||
        !anyLinkOk(n->prevSibling))
      return fail();
  }
  if (savedRoot != kNoRoot && (savedRoot >= uint32_t(count))) return fail();
  root = savedRoot == kNoRoot ? -1 : int32_t(savedRoot);
  // Place the pieces after the records.
  const int base = count;
  while (nodeCapacity_ < base + pendingCount_) {
    if (!GrowNodeArray()) {
      RaiseLowMemory();
      return fail();
    }
  }
  // Decodes a pending link into its final slot and leaves plain links and -1 alone. With 10
  // records, -2 becomes 10 and -4 becomes 12.
  auto place = [&](int32_t& link) {
    if (link <= -2) link = base + (-(link + 2));
  };
  // Pending order must be kept, because the encoded links count on piece p landing in slot base +
  // p.
  for (int p = 0; p < pendingCount_; ++p) nodes_[base + p] = pending_[p];
  const int total = base + pendingCount_;
  // From here the pieces belong to nodes_; a count left standing would list them in both arrays if
  // the check below fails.
  pendingCount_ = 0;
  for (int i = 0; i < total; ++i) {
    place(nodes_[i]->nextSibling);
    place(nodes_[i]->prevSibling);
  }
  // The sibling after a split primitive still names the first piece. If record 4 was followed by 5
  // and split into three, with its two pending pieces in slots 10 and 11, the back link of 5
  // becomes 11.
  for (auto& [index, lastPiece] : in.prevFixups) {
    int32_t link = lastPiece;
    place(link);
    if (index >= 0 && index < total && nodes_[index]) nodes_[index]->prevSibling = link;
  }
  // Drawing follows first-child and next-sibling links from the root: they
  // must form a tree (no node reached twice).
  if (root >= 0) {
    std::vector<uint8_t> seen(size_t(total), 0);
    // An explicit stack keeps a long sibling chain from using up the call stack. Nodes the root
    // doesn't lead to are not visited and stay in the tree.
    std::vector<int32_t> stack{root};
    while (!stack.empty()) {
      const int32_t n = stack.back();
      stack.pop_back();
      if (n < 0) continue;
      // A repeat visit means a loop or a node shared by two links. Refusing it also bounds the
      // walk, since each node pushes its two links once.
      if (n >= total || !nodes_[n] || seen[size_t(n)]) return fail();
      seen[size_t(n)] = 1;
      stack.push_back(nodes_[n]->nextSibling);
      stack.push_back(nodes_[n]->firstChild);
    }
  }
  return true;
}
