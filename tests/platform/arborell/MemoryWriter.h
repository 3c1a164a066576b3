/*
 * Records what is written through it so that a test can inspect it afterwards. Each write first
 * passes Count, which numbers it across all clones, runs the hook, waits and decides on failure;
 * only then is an entry added under the store's lock. SetParams must come before
 * WriteNodeResource, which takes the kind bits from the parameters. Node pages and the root's
 * index document can also be read back as JSON through GetJSONFromFile.
 */
#pragma once
// A scene layer writer of the tests: it keeps every resource in memory by
// node id and kind bits, the node pages by path, and the attribute writes by
// node and key. Clones share the store. A writer can be told to fail on the
// n-th resource, to wait before each write, or to run a hook at each write.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/windows/Utf.h"

namespace nimbrel::test {

struct StoredResource {
  std::string node;
  uint16_t kind = 0;
  uint8_t nodePath = 0;
  int compressedVertices = 0;  // as passed (0 when no count was given)
  std::vector<uint8_t> bytes;
  // Gives the bytes up to the first zero, so text stored with its terminator compares equal to a
  // plain literal. Without a zero it gives all of them.
  std::string Text() const {
    std::string s(bytes.begin(), bytes.end());
    const size_t zero = s.find('\0');
    return zero == std::string::npos ? s : s.substr(0, zero);
  }
};

// The ids keep the order of the list passed in, and are empty when there was no list.
struct AttributeWrite {
  std::string node;
  std::string key;
  std::string field;
  std::vector<int64_t> ids;
};

// The lock guards the containers, and the counters are atomic. The failure number, delay and hook
// are read without the lock, so set them before writers start on other threads.
struct MemoryStore {
  std::mutex lock;
  // Writing the same node and kind again adds a second entry, so tests can detect duplicates. A
  // page written again replaces the first.
  std::vector<StoredResource> resources;
  std::map<std::string, std::string> pages;  // path -> UTF-8 text
  std::vector<AttributeWrite> attributes;
  std::vector<std::string> statistics;       // field names
  // Counts attempts, including those told to fail, over resources, attributes, statistics and node
  // pages together.
  std::atomic<int> writes{0};
  int failAt = -1;  // the writes counted from 1; -1 never
  std::chrono::milliseconds delay{0};
  std::function<void(int)> hook;  // called with the write's number
  std::atomic<int> clones{0};
  std::atomic<int> threadsSeen{0};

  // The pointers lead into the vector, and a later write may move its elements. Call this once the
  // writers are done, as it does not take the lock either.
  std::vector<const StoredResource*> Find(const std::string& node, uint16_t kind) {
    std::vector<const StoredResource*> out;
    for (const StoredResource& r : resources)
      if (r.node == node && r.kind == kind) out.push_back(&r);
    return out;
  }
  // The same node and kind can hold both a plain and a compressed form; a nonzero vertex count
  // tells them apart. The first match wins, and null means there is none.
  const StoredResource* One(const std::string& node, uint16_t kind, bool compressed = false) {
    for (const StoredResource& r : resources)
      if (r.node == node && r.kind == kind && (r.compressedVertices != 0) == compressed) return &r;
    return nullptr;
  }
};

class MemoryWriter : public MLT::MLT_DataReadWriter {
 public:
  explicit MemoryWriter(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}

  int EnableCurrentRev(VARIANT_BOOL) override { return 0; }
  int EnableBufferedIO(VARIANT_BOOL) override { return 0; }
  HRESULT FlushBuffer() override { return S_OK; }
  HRESULT WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* geometryKind,
                            uint64_t* written, bool) override {
    // Rejected calls return before Count, so they use up no write number and do not run the hook.
    if (!params_ || !data || size == 0) return E_INVALIDARG;
    // Runs before the lock is taken, so a waiting write does not hold up the others and a hook may
    // lock the store itself.
    const int n = Count();
    if (n < 0) return E_FAIL;
    StoredResource r;
    r.node = nimbrel::win::Utf16ToUtf8(nodeId ? nodeId : u"");
    r.kind = params_->resourceFlags;
    r.nodePath = params_->nodePathFlag;
    // This argument is read as the vertex count of compressed geometry; null is stored as 0, which
    // One treats as not compressed.
    r.compressedVertices = geometryKind ? *geometryKind : 0;
    r.bytes.assign(data, data + size);
    std::lock_guard<std::mutex> hold(store_->lock);
    store_->resources.push_back(std::move(r));
    if (written) *written = size;
    return S_OK;
  }
  bool ReadNodeResource(const char16_t*, uint8_t*, uint64_t*) override { return false; }
  bool ReadNodeAttachment(const char16_t*, uint8_t**, uint64_t*) override { return false; }
  bool WriteResource(const char16_t*, const uint8_t*, uint64_t) override { return false; }
  bool ReadResource(const char16_t*, uint8_t**, uint64_t*) override { return false; }
  bool DeleteStore() override { return false; }
  HRESULT ResetStagingBuffer(const char16_t*, uint64_t, uint32_t) override { return S_OK; }
  bool CompactStore() override { return false; }
  bool GetCompactionStatus(void*, char*, uint64_t*) override { return false; }
  HRESULT WriteAttributes(IUnknown*, BSTR fieldName, int, IOIDList* ids, const char16_t* nodeId,
                          const char16_t* key, void*, uint8_t** buffer, uint32_t* size, bool*, bool) override {
    // The outputs are cleared before the write can fail. They stay empty on success too, so the
    // caller never gets a buffer to free.
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (Count() < 0) return E_FAIL;
    AttributeWrite a;
    a.node = nimbrel::win::Utf16ToUtf8(nodeId ? nodeId : u"");
    a.key = nimbrel::win::Utf16ToUtf8(key ? key : u"");
    a.field = fieldName ? nimbrel::win::Utf16ToUtf8(std::u16string_view(fieldName, SysStringLen(fieldName))) : "";
    LONG n = 0;
    // The count stays 0 for a null list, so the loop below does not touch it.
    if (ids) ids->get_Count(&n);
    for (LONG i = 0; i < n; ++i) {
      LONGLONG id = 0;
      ids->get_Item(i, &id);
      a.ids.push_back(id);
    }
    std::lock_guard<std::mutex> hold(store_->lock);
    store_->attributes.push_back(std::move(a));
    return S_OK;
  }
  HRESULT WriteStatistics(IUnknown*, IPropertySet*, const char16_t* fieldName, int, const char16_t*,
                          const std::vector<String>*, IJSONObject** json, bool) override {
    if (json) *json = nullptr;
    // Only the field name is kept, but the call takes a number like any other write and can be the
    // one that fails.
    if (Count() < 0) return E_FAIL;
    std::lock_guard<std::mutex> hold(store_->lock);
    store_->statistics.push_back(nimbrel::win::Utf16ToUtf8(fieldName ? fieldName : u""));
    return S_OK;
  }
  // The clone shares the store and its numbering but not the parameters. It needs its own
  // SetParams, or WriteNodeResource answers E_INVALIDARG.
  HRESULT Clone(MLT::MLT_DataReadWriter** out) override {
    if (!out) return E_POINTER;
    *out = new MemoryWriter(store_);
    store_->clones.fetch_add(1);
    return S_OK;
  }
  HRESULT OpenAttributeCache(IUnknown*, String) override { return S_OK; }
  bool SetParams(MLT::MLT_DataReadWriterParams* params) override {
    // Keeps the pointer, not a copy. The parameters must outlive their use here, and a change to
    // their flags applies from the next write.
    params_ = params;
    return true;
  }
  bool GetParams(MLT::MLT_DataReadWriterParams** out) override {
    if (!out) return false;
    *out = params_;
    return true;
  }
  // Hands out the writer's own array, which starts at zero and is valid only as long as the
  // writer.
  bool GetByteCounters(double** out) override {
    if (!out) return false;
    *out = counters_;
    return true;
  }
  HRESULT GetRootChildCount(LONG* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  // Stored node pages ("nodepage\\p.json.gz") and the root's index
  // document ("nodes\\root\\3dNodeIndexDocument.json.gz") read back.
  HRESULT GetJSONFromFile(String path, IJSONObject* target) override {
    if (!target) return E_POINTER;
    const std::string p = nimbrel::win::Utf16ToUtf8(path.View());
    std::string text;
    {
      // The lock covers only the copying of the text; parsing happens after it is released.
      std::lock_guard<std::mutex> hold(store_->lock);
      if (p.rfind("nodepage\\", 0) == 0) {
        // Reading and writing spell the folder differently. "nodepage\0.json.gz" loses its first 8
        // characters and becomes "nodepages\0.json.gz", the key under which the page must have
        // been written.
        const auto page = store_->pages.find("nodepages" + p.substr(8));
        if (page == store_->pages.end()) return E_FAIL;
        text = page->second;
      } else if (p == "nodes\\root\\3dNodeIndexDocument.json.gz") {
        // The loop does not stop at a match, so the last index document written is used. Its
        // trailing zeros are removed before parsing.
        for (const StoredResource& r : store_->resources)
          if (r.node == "root" && r.kind == 0x000C) text.assign(r.bytes.begin(), r.bytes.end());
        while (!text.empty() && text.back() == '\0') text.pop_back();
        if (text.empty()) return E_FAIL;
      } else {
        return E_FAIL;
      }
    }
    return target->FromString(BString(nimbrel::win::Utf8ToUtf16(text).c_str()));
  }
  bool WriteNodePage(std::string path, BSTR json) override {
    if (Count() < 0) return false;
    std::lock_guard<std::mutex> hold(store_->lock);
    // The length comes from the BSTR, not from a terminator, and the text is stored as UTF-8.
    store_->pages[path] = nimbrel::win::Utf16ToUtf8(std::u16string_view(json, SysStringLen(json)));
    return true;
  }
  bool SetLogSink(ServerMsgMgr*) override { return true; }
  bool LogMessage(const char16_t*, const char16_t*, int) override { return true; }
  HRESULT BuildStatisticsJson(IUnknown*, StringQuad, const std::vector<String>*, IJSONObject** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

  MLT::MLT_DataReadWriterParams* Params() const { return params_; }

 private:
  // The write's number, or -1 when this one is to fail.
  int Count() {
    // The atomic increment gives each write its own number, even when clones write from several
    // threads at once.
    const int n = store_->writes.fetch_add(1) + 1;
    if (store_->hook) store_->hook(n);
    if (store_->delay.count() > 0) std::this_thread::sleep_for(store_->delay);
    // Failure lasts: with failAt 3, writes 1 and 2 succeed and every one from 3 on fails. Zero and
    // negative values turn it off. The hook and the delay have already run for a write that fails.
    return store_->failAt > 0 && n >= store_->failAt ? -1 : n;
  }

  std::shared_ptr<MemoryStore> store_;
  MLT::MLT_DataReadWriterParams* params_ = nullptr;
  double counters_[15] = {};
};

}  // namespace nimbrel::test
