#pragma once
// The working buffers of one thread that builds nodes. Every buffer keeps
// some spare room so that appending records child by child rarely
// reallocates. A failed reallocation leaves the buffer null (its previous
// block is freed) and the caller reports out of memory.
//
// Blocks of kMappedBytes or more are mappings of their own: their spare
// room costs no memory until it is written, and a freed block goes back to
// the system at once. Heap blocks of that size would stay in the workers'
// heaps (fragmented between sizes) for the rest of the cook.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

class MeshBuffers {
 public:
  // Numbers of the single buffers that the node builds use.
  enum : int {
    kChildTexture = 2,
    kOutput = 4,
    kFeatureRanges = 5,
    kRegionsOut = 6,
    kRegionKeysOut = 7,
    kChildRegions = 8,
    kChildRegionKeys = 9,
  };
  static constexpr int kSingleCount = 10;
  static constexpr int kChildCount = 4;

  MeshBuffers() = default;
  static constexpr uint64_t kMappedBytes = 256u << 10;

  ~MeshBuffers() {
    for (int i = 0; i < kSingleCount; ++i) FreeBlock(single[i], singleCapacity[i], &singleMapped[i]);
    for (int i = 0; i < kChildCount; ++i) FreeBlock(childMesh[i], childMeshCapacity[i], &childMeshMapped[i]);
    FreeBlock(attributeRanges, attributeRangesCapacity, &attributeRangesMapped);
    for (int i = 0; i < kChildCount; ++i) {
      FreeBlock(indexTriples[i], 12ull * indexTriplesCapacity[i], &indexTriplesMapped[i]);
    }
    regionRecords = nullptr;
    regionKeyRecords = nullptr;
  }
  MeshBuffers(const MeshBuffers&) = delete;
  MeshBuffers& operator=(const MeshBuffers&) = delete;

  // need + 2048 spare, grown to need + 4096.
  static bool GrowTexture(MeshBuffers* set, uint32_t need) { return set->GrowSingle(kChildTexture, need, 2048, 4096); }
  static bool GrowRegions(MeshBuffers* set, uint32_t need) { return set->GrowSingle(kChildRegions, need, 2048, 4096); }
  static bool GrowRegionKeys(MeshBuffers* set, uint32_t need) {
    return set->GrowSingle(kChildRegionKeys, need, 2048, 4096);
  }
  static bool GrowOutput(MeshBuffers* set, uint32_t need) { return set->GrowSingle(kOutput, need, 2048, 4096); }
  static bool GrowFeatureRanges(MeshBuffers* set, uint32_t need) {
    return set->GrowSingle(kFeatureRanges, need, 2048, 4096);
  }
  static bool GrowAttributeRanges(MeshBuffers* set, uint32_t need) {
    return Grow(&set->attributeRanges, &set->attributeRangesCapacity, &set->attributeRangesMapped, need, 2048, 4096);
  }
  // Headered blocks (a 4-byte count, then records): need + 2052 spare, grown
  // to need + 4100; the records start 4 bytes into the block.
  static bool GrowRegionsOut(MeshBuffers* set, uint32_t need) {
    const bool grown = set->GrowSingle(kRegionsOut, need, 2052, 4100);
    set->regionRecords = set->single[kRegionsOut] != nullptr ? set->single[kRegionsOut] + 4 : nullptr;
    return grown;
  }
  static bool GrowRegionKeysOut(MeshBuffers* set, uint32_t need) {
    const bool grown = set->GrowSingle(kRegionKeysOut, need, 2052, 4100);
    set->regionKeyRecords = set->single[kRegionKeysOut] != nullptr ? set->single[kRegionKeysOut] + 4 : nullptr;
    return grown;
  }
  // A child mesh copy doubles: below 2 x size it becomes 2 x size + 128; a
  // failed reallocation also sets the capacity to 0.
  static bool GrowChildMesh(MeshBuffers* set, int child, uint32_t size) {
    if (child < 0 || child >= kChildCount) return false;
    const uint64_t wanted = 2ull * size;
    if (set->childMeshCapacity[child] >= wanted) return false;
    Reallocate(&set->childMesh[child], set->childMeshCapacity[child], wanted + 128, &set->childMeshMapped[child]);
    set->childMeshCapacity[child] = set->childMesh[child] != nullptr ? static_cast<uint32_t>(wanted + 128) : 0;
    return true;
  }
  // Index triples (12 bytes per triangle) keep an eighth spare.
  static bool GrowIndexTriples(MeshBuffers* set, int child, uint32_t triangles) {
    if (child < 0 || child >= kChildCount) return false;
    const uint64_t wanted = static_cast<uint64_t>(triangles) + triangles / 8;
    if (set->indexTriplesCapacity[child] >= wanted) return false;
    Reallocate(&set->indexTriples[child], 12ull * set->indexTriplesCapacity[child], wanted * 12,
               &set->indexTriplesMapped[child]);
    set->indexTriplesCapacity[child] = set->indexTriples[child] != nullptr ? static_cast<uint32_t>(wanted) : 0;
    return true;
  }
  // The inline rule of the mesh output into the output buffer (headered).
  static bool GrowOutputHeadered(MeshBuffers* set, uint32_t need) { return set->GrowSingle(kOutput, need, 2052, 4100); }

  uint8_t* single[kSingleCount] = {};
  uint8_t* childMesh[kChildCount] = {};
  uint8_t* attributeRanges = nullptr;
  uint8_t* indexTriples[kChildCount] = {};
  uint8_t* regionRecords = nullptr;     // into single[kRegionsOut]
  uint8_t* regionKeyRecords = nullptr;  // into single[kRegionKeysOut]
  uint32_t singleCapacity[kSingleCount] = {};
  uint32_t attributeRangesCapacity = 0;
  uint32_t childMeshCapacity[kChildCount] = {};
  uint32_t indexTriplesCapacity[kChildCount] = {};  // in triangles
  uint32_t childMeshSize[kChildCount] = {};
  // Which blocks are mappings (blocks set from outside are heap blocks).
  bool singleMapped[kSingleCount] = {};
  bool attributeRangesMapped = false;
  bool childMeshMapped[kChildCount] = {};
  bool indexTriplesMapped[kChildCount] = {};

 private:
  bool GrowSingle(int which, uint32_t need, uint32_t spare, uint32_t grown) {
    return Grow(&single[which], &singleCapacity[which], &singleMapped[which], need, spare, grown);
  }
  static bool Grow(uint8_t** block, uint32_t* capacity, bool* mapped, uint32_t need, uint32_t spare,
                   uint32_t grown) {
    if (static_cast<uint64_t>(*capacity) >= static_cast<uint64_t>(need) + spare) return false;
    const uint64_t size = static_cast<uint64_t>(need) + grown;
    Reallocate(block, *capacity, size, mapped);
    *capacity = *block != nullptr ? static_cast<uint32_t>(size) : 0;
    return true;
  }
  static uint64_t MappedLength(uint64_t bytes) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
  }
  // The block grown (or shrunk) to size bytes with its first old bytes kept
  // (old is the block's capacity); null when it cannot be had.
  static void Reallocate(uint8_t** block, uint64_t old, uint64_t size, bool* mapped) {
    if (size > UINT32_MAX) {
      FreeBlock(*block, old, mapped);
      return;
    }
    if (size < kMappedBytes && !*mapped) {
      void* grownBlock = std::realloc(*block, size);
      if (grownBlock == nullptr) std::free(*block);
      *block = static_cast<uint8_t*>(grownBlock);
      return;
    }
    void* grownBlock = MAP_FAILED;
    if (*mapped) {
      grownBlock = mremap(*block, MappedLength(old), MappedLength(size), MREMAP_MAYMOVE);
    } else {
      grownBlock = mmap(nullptr, MappedLength(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (grownBlock != MAP_FAILED) {
        if (*block != nullptr && old > 0) std::memcpy(grownBlock, *block, old < size ? old : size);
        std::free(*block);
      }
    }
    if (grownBlock == MAP_FAILED) {
      FreeBlock(*block, old, mapped);
      return;
    }
    *block = static_cast<uint8_t*>(grownBlock);
    *mapped = true;
  }
  static void FreeBlock(uint8_t*& block, uint64_t capacity, bool* mapped) {
    if (*mapped) {
      if (block != nullptr) munmap(block, MappedLength(capacity));
    } else {
      std::free(block);
    }
    block = nullptr;
    *mapped = false;
  }
};
