/*
 * Keeps blocks of bytes per node and kind in memory up to a limit and moves the oldest to a
 * scratch file when the limit is passed. Set stores a dirty copy, Evict has WriteOut put it in the
 * file before Drop frees it, and Get brings it back through ReadIn. The private helpers expect
 * lock_ to be held by the public method that calls them. Copy alone reads the file after letting
 * the lock go, so whatever overwrites, truncates or closes the file first waits until fileReads_
 * is zero.
 */
#include "platform/arborell/NodeDataStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace MLT {

NodeDataStore::~NodeDataStore() { CloseFile(); }

// Clear takes lock_ itself and the mutex is not recursive, so it has to run before the lock is
// taken here.
void NodeDataStore::CloseFile() {
  Clear();
  std::lock_guard<std::mutex> hold(lock_);
  WaitForFileReads();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
  }
}

// Ignored once the file is open, so that CloseFile unlinks the very path that was opened.
void NodeDataStore::SetFilePath(const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) path_ = path;
}

void NodeDataStore::SetCacheLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  cacheLimit_ = bytes;
  Evict();
}

bool NodeDataStore::OpenFile() {
  if (fd_ >= 0) return true;
  if (path_.empty()) return false;
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  fileEnd_ = 0;
  return fd_ >= 0;
}

bool NodeDataStore::WriteOut(Block& b) {
  if (!b.dirty) return true;
  if (!OpenFile()) return false;
  // A block of 100 bytes set again with 80 keeps its place and its room of 100; set again with 120
  // it moves to the end, and the old 100 bytes stay unused until Clear.
  if (b.filePos == UINT64_MAX || b.fileRoom < b.size) {
    b.filePos = fileEnd_;
    b.fileRoom = b.size;
    fileEnd_ += b.size;
  }
  WaitForFileReads();
  size_t done = 0;
  while (done < b.size) {
    const ssize_t n = pwrite(fd_, b.bytes.data() + done, b.size - done, static_cast<off_t>(b.filePos + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  written_ += b.size;
  // Reached after the last byte is out: a failed write leaves the block dirty and cached, to be
  // tried again.
  b.dirty = false;
  return true;
}

void NodeDataStore::WaitForFileReads() {
  for (int n = fileReads_.load(); n != 0; n = fileReads_.load()) fileReads_.wait(n);
}

// A false return leaves the block uncached with no bytes held and cachedBytes_ unchanged.
bool NodeDataStore::ReadIn(Block& b) {
  if (b.cached) return true;
  if (fd_ < 0 || b.filePos == UINT64_MAX) return false;
  try {
    b.bytes.resize(b.size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t done = 0;
  while (done < b.size) {
    const ssize_t n = pread(fd_, b.bytes.data() + done, b.size - done, static_cast<off_t>(b.filePos + done));
    if (n <= 0) {
      std::vector<uint8_t>().swap(b.bytes);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  b.cached = true;
  cachedBytes_ += b.size;
  return true;
}

void NodeDataStore::Touch(const Key& key, Block& b) {
  if (b.inLru) lru_.erase(b.lru);
  lru_.push_front(key);
  b.lru = lru_.begin();
  b.inLru = true;
  // pinned_ is a ring: once it holds 16 keys, pinNext_ marks the oldest, which the new key
  // replaces. A key touched twice takes two places.
  if (pinned_.size() < kPinnedBlocks) {
    pinned_.push_back(key);
  } else {
    pinned_[pinNext_] = key;
    pinNext_ = (pinNext_ + 1) % kPinnedBlocks;
  }
}

// Subtracts the current size, so it has to run before size changes; the entry in lru_ and the
// place in the file are left to the caller.
void NodeDataStore::Drop(Block& b) {
  if (b.cached) cachedBytes_ -= b.size;
  std::vector<uint8_t>().swap(b.bytes);
  b.cached = false;
}

void NodeDataStore::Evict() {
  // Oldest first; pinned blocks and blocks that cannot be written stay.
  auto it = lru_.end();
  // erase returns the entry behind the removed one, so the next step back lands on the next newer
  // block. The loop may end above the limit when what remains is pinned or cannot be written.
  while (cachedBytes_ > cacheLimit_ && it != lru_.begin()) {
    --it;
    const Key key = *it;
    if (std::find(pinned_.begin(), pinned_.end(), key) != pinned_.end()) continue;
    Block& b = blocks_[key];
    if (!b.cached || !WriteOut(b)) continue;
    Drop(b);
    it = lru_.erase(it);
    b.inLru = false;
  }
}

bool NodeDataStore::Set(int64_t node, int kind, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  const Key key{node, kind};
  if (size == 0) {
    auto found = blocks_.find(key);
    if (found != blocks_.end()) {
      Drop(found->second);
      if (found->second.inLru) lru_.erase(found->second.lru);
      blocks_.erase(found);
    }
    return true;
  }
  Block& b = blocks_[key];
  // Copied before the old bytes are dropped, so running out of memory leaves an existing block as
  // it was.
  std::vector<uint8_t> copy;
  try {
    copy.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  Drop(b);
  b.bytes = std::move(copy);
  b.size = size;
  b.cached = true;
  b.dirty = true;
  dirty_.push_back(key);
  cachedBytes_ += size;
  // Touch comes first: it pins the new block, so Evict cannot take it at once even when it alone
  // exceeds the limit.
  Touch(key, b);
  Evict();
  return true;
}

const uint8_t* NodeDataStore::Get(int64_t node, int kind, uint32_t* size) {
  std::lock_guard<std::mutex> hold(lock_);
  if (size != nullptr) *size = 0;
  auto found = blocks_.find(Key{node, kind});
  if (found == blocks_.end()) return nullptr;
  Block& b = found->second;
  if (!ReadIn(b)) return nullptr;
  Touch(found->first, b);
  Evict();
  if (size != nullptr) *size = b.size;
  return b.bytes.data();
}

bool NodeDataStore::Copy(int64_t node, int kind, std::vector<uint8_t>* out) {
  out->clear();
  uint64_t at = 0;
  uint32_t size = 0;
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = blocks_.find(Key{node, kind});
    if (found == blocks_.end() || found->second.size == 0) return true;
    const Block& b = found->second;
    if (b.cached) {
      // Copied under the lock, since another thread's Set or Get could evict the bytes.
      try {
        out->assign(b.bytes.begin(), b.bytes.begin() + b.size);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }
    if (fd_ < 0 || b.filePos == UINT64_MAX) return false;
    at = b.filePos;
    size = b.size;
    fd = fd_;
    // Until this read ends, the file keeps these bytes and its descriptor.
    fileReads_.fetch_add(1);
  }
  bool ok = true;
  try {
    out->resize(size);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = pread(fd, out->data() + done, size - done, static_cast<off_t>(at + done));
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (fileReads_.fetch_sub(1) == 1) fileReads_.notify_all();
  if (!ok) out->clear();
  return ok;
}

uint32_t NodeDataStore::Size(int64_t node, int kind) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = blocks_.find(Key{node, kind});
  return found == blocks_.end() ? 0 : found->second.size;
}

bool NodeDataStore::Flush() {
  std::lock_guard<std::mutex> hold(lock_);
  bool ok = true;
  // Scratch data needs no durability: written is enough to read it back.
  if (dirtyExact_) {
    for (const Key& key : dirty_) {
      auto found = blocks_.find(key);
      // WriteOut stands first so that one failure does not keep the later blocks from being
      // written.
      if (found != blocks_.end()) ok = WriteOut(found->second) && ok;
    }
  } else {
    for (auto& [key, b] : blocks_) ok = WriteOut(b) && ok;
  }
  if (ok) {
    dirty_.clear();
    dirtyExact_ = true;
  }
  return ok;
}

void NodeDataStore::MoveNode(int64_t from, int64_t to) {
  if (from == to) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (int kind = 0; kind < kNodeDataKinds; ++kind) {
    auto dest = blocks_.find(Key{to, kind});
    if (dest != blocks_.end()) {
      Drop(dest->second);
      if (dest->second.inLru) lru_.erase(dest->second.lru);
      blocks_.erase(dest);
    }
    auto src = blocks_.find(Key{from, kind});
    if (src == blocks_.end()) continue;
    Block moved = std::move(src->second);
    if (moved.inLru) lru_.erase(moved.lru);
    moved.inLru = false;
    blocks_.erase(src);
    const Key key{to, kind};
    Block& placed = blocks_[key] = std::move(moved);
    if (placed.dirty) dirty_.push_back(key);
    if (placed.cached) {
      lru_.push_front(key);
      placed.lru = lru_.begin();
      placed.inLru = true;
    }
  }
  // Pins name keys, which no longer match; pointers from earlier Get calls lose their protection
  // here.
  pinned_.clear();
  pinNext_ = 0;
}

void NodeDataStore::Renumber(const std::vector<int64_t>& map) {
  std::lock_guard<std::mutex> hold(lock_);
  // A second map keeps swaps apart: with {2, -1, 0} node 0 becomes 2, node 1 is dropped and node 2
  // becomes 0, without one overwriting another.
  std::unordered_map<Key, Block, KeyHash> renumbered;
  lru_.clear();
  for (auto& [key, b] : blocks_) {
    const int64_t to = key.node >= 0 && key.node < static_cast<int64_t>(map.size()) ? map[key.node] : -1;
    if (to < 0) {
      Drop(b);
      continue;
    }
    const Key fresh{to, key.kind};
    Block& placed = renumbered[fresh] = std::move(b);
    placed.inLru = false;
    if (placed.cached) {
      lru_.push_front(fresh);
      placed.lru = lru_.begin();
      placed.inLru = true;
    }
  }
  blocks_ = std::move(renumbered);
  dirty_.clear();
  dirtyExact_ = false;
  pinned_.clear();
  pinNext_ = 0;
}

void NodeDataStore::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  blocks_.clear();
  lru_.clear();
  dirty_.clear();
  dirtyExact_ = true;
  pinned_.clear();
  pinNext_ = 0;
  cachedBytes_ = 0;
  if (fd_ >= 0) {
    WaitForFileReads();
    if (ftruncate(fd_, 0) != 0) {
      // The old bytes stay in the file; their places are forgotten anyway.
    }
    fileEnd_ = 0;
  }
}

}  // namespace MLT
