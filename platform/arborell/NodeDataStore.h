#pragma once
// The node data of a tree (mesh, texture, regions, region keys, DDS texture
// and the PBR channel textures): kept in one scratch file of the library,
// with a bounded cache in memory. A block set is copied into the cache
// (dirty); blocks leave the cache oldest first when it is over its limit,
// dirty ones being written to the file first. A block read back lands in the
// cache again. Blocks handed out by Get stay valid until at least
// kPinnedBlocks further Get or Set calls of the store, whatever the limit.
//
// The file holds blocks at positions of their own: a block that is set
// again goes back to its old place when it fits, else to the end.
// Thread-safe (one lock around every call).
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace MLT {

enum NodeDataKind : int {
  kMeshData = 0,
  kTextureData = 1,
  kRegionsData = 2,
  kRegionIDsData = 3,
  kTextureDataDDS = 4,
  kNormalTexture = 5,
  kMetallicRoughnessTexture = 6,
  kEmissiveTexture = 7,
  kSpecularTexture = 8,
  kNodeDataKinds = 9,
};

class NodeDataStore {
 public:
  static constexpr int kPinnedBlocks = 16;
  // Small on purpose: the scratch file's pages stay in the system's file
  // cache, so a block read back costs a copy, while every cached byte counts
  // in the cook's resident size.
  static constexpr uint64_t kDefaultCacheLimit = 32ull << 20;

  NodeDataStore() = default;
  ~NodeDataStore();
  NodeDataStore(const NodeDataStore&) = delete;
  NodeDataStore& operator=(const NodeDataStore&) = delete;

  // The scratch file (created on first need); false when it cannot be.
  void SetFilePath(const std::string& path);
  void SetCacheLimit(uint64_t bytes);
  uint64_t CacheLimit() const { return cacheLimit_; }

  // Copies size bytes (size 0 removes the block). False when the bytes
  // could not be kept (no memory, no scratch file).
  bool Set(int64_t node, int kind, const void* data, uint32_t size);
  // The block's bytes or null (size 0) when there is none.
  const uint8_t* Get(int64_t node, int kind, uint32_t* size);
  // Replaces *out with the block's bytes (empty when there is none). A block
  // that is only in the file is read straight into *out, without the lock
  // and without entering the cache: the writing of a cooked tree reads each
  // block once, on several threads. False when the bytes could not be read.
  bool Copy(int64_t node, int kind, std::vector<uint8_t>* out);
  uint32_t Size(int64_t node, int kind) const;
  // Writes every pending block to the file; false on a write error.
  bool Flush();
  // Moves all blocks of from to to (to's own blocks are dropped).
  void MoveNode(int64_t from, int64_t to);
  // Renumbers every node by map (old id -> new id; -1 drops the node).
  void Renumber(const std::vector<int64_t>& map);
  void Clear();
  // Closes and removes the scratch file (the store is empty afterwards).
  void CloseFile();

  uint64_t CachedBytes() const { return cachedBytes_; }
  uint64_t FileBytes() const { return fileEnd_; }
  uint64_t WrittenBytes() const { return written_; }

 private:
  struct Key {
    int64_t node;
    int kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<int64_t>()(k.node * 8 + k.kind); }
  };
  struct Block {
    uint32_t size = 0;
    uint64_t filePos = UINT64_MAX;  // where it lies in the file, if anywhere
    uint32_t fileRoom = 0;          // the room of that place
    std::vector<uint8_t> bytes;     // in memory when cached
    bool cached = false;
    bool dirty = false;
    std::list<Key>::iterator lru;
    bool inLru = false;
  };

  bool OpenFile();
  bool WriteOut(Block& b);
  bool ReadIn(Block& b);
  void Touch(const Key& key, Block& b);
  void Evict();
  void Drop(Block& b);
  // Waits (lock held, so no read starts) until no Copy reads the file: the
  // file's bytes or its descriptor are about to change.
  void WaitForFileReads();

  mutable std::mutex lock_;
  std::atomic<int> fileReads_{0};  // Copy calls reading the file without the lock
  std::unordered_map<Key, Block, KeyHash> blocks_;
  std::list<Key> lru_;  // front: most recent
  std::vector<Key> pinned_;
  size_t pinNext_ = 0;
  // The blocks set since the last Flush (some may be clean again), so that
  // a Flush costs what was set, not every block of the tree; not exact
  // after a renumbering (then Flush looks at every block once).
  std::vector<Key> dirty_;
  bool dirtyExact_ = true;
  std::string path_;
  int fd_ = -1;
  uint64_t fileEnd_ = 0;
  uint64_t cacheLimit_ = kDefaultCacheLimit;
  uint64_t cachedBytes_ = 0;
  uint64_t written_ = 0;
};

}  // namespace MLT
