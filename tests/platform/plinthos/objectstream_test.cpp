// SaveObject and LoadObject on plain streams, memory streams and the
// whole-buffer stream reads and writes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/WinError.h"

namespace {

// Ties the two halves together: GetClassID reports this id when a node is saved, and loading finds
// the registered creator by it.
constexpr CLSID kNodeClass = MakeGuid("6C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F");

// A persistable node: a value and an optional child node.
class Node final : public IPersistStream {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IPersistStream) {
      *ppv = static_cast<IPersistStream*>(this);
      // The pointer handed out carries a reference of its own, which the caller releases.
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because refs_ is gone once the object has deleted itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetClassID(CLSID* id) override {
    *id = kNodeClass;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  // Writes the value and then the child through SaveObject, which calls Save on the child in turn.
  // A null child is written as well, so Load can tell where the chain ends. The dirty flag is
  // cleared only after both writes succeeded.
  HRESULT Save(IStream* s, BOOL clearDirty) override {
    HRESULT hr = PlinStreamWrite(s, value_);
    if (SUCCEEDED(hr)) hr = SaveObject(s, child_);
    if (SUCCEEDED(hr) && clearDirty) dirty_ = false;
    return hr;
  }
  // Reads in exactly the order in which Save writes; a field added to one has to be added to the
  // other at the same place.
  HRESULT Load(IStream* s) override {
    HRESULT hr = PlinStreamRead(s, &value_);
    if (SUCCEEDED(hr)) hr = LoadObject(s, IID_IPersistStream, reinterpret_cast<void**>(&child_));
    // LoadObject answers S_FALSE for a null child. That is a normal end of the chain, so it is
    // turned into S_OK.
    return FAILED(hr) ? hr : S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    size->QuadPart = 64;
    return S_OK;
  }

  int32_t value_ = 0;
  IPersistStream* child_ = nullptr;  // owned
  bool dirty_ = true;

 private:
  // Private, so a node can only go through Release and never lives on the stack. Releasing the
  // child takes down the rest of the chain.
  ~Node() {
    if (child_) child_->Release();
  }
  // Starts at 1: whoever creates the node holds the first reference.
  std::atomic<ULONG> refs_{1};
};

void RegisterNode() {
  // SetUp runs before each test, but the class is registered just once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    nimbrel::com::RegisterClassCreator(kNodeClass, [](IUnknown*, REFIID iid, void** ppv) -> HRESULT {
      Node* n = new (std::nothrow) Node();
      if (n == nullptr) return E_OUTOFMEMORY;
      // On success the count goes to 2 here and back to 1 with Release, leaving the caller's
      // reference. If the interface is refused, Release drops the count to 0 and deletes the node.
      const HRESULT hr = n->QueryInterface(iid, ppv);
      n->Release();
      return hr;
    });
  });
}

class ObjectPersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNode();
    ASSERT_EQ(CreateMemoryStream(&stream_), S_OK);
  }
  void TearDown() override { stream_->Release(); }
  // Saving leaves the position behind the written bytes, so a test has to come back to the start
  // before it loads.
  void Rewind() {
    LARGE_INTEGER zero{};
    ASSERT_EQ(stream_->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  }
  IStream* stream_ = nullptr;
};

TEST_F(ObjectPersistenceTest, ObjectsWithMembersComeBack) {
  Node* root = new Node();
  root->value_ = 42;
  Node* child = new Node();
  child->value_ = -7;
  // The root takes over the child's only reference, so the child is not released separately.
  root->child_ = child;
  ASSERT_EQ(SaveObject(stream_, static_cast<IPersistStream*>(root)), S_OK);
  EXPECT_FALSE(root->dirty_);
  EXPECT_TRUE(child->dirty_ == false);
  // Set again so that the second save, with FALSE, can show that it leaves the flag alone.
  root->dirty_ = true;
  ASSERT_EQ(SaveObject(stream_, static_cast<IPersistStream*>(root), FALSE), S_OK);
  EXPECT_TRUE(root->dirty_);
  root->Release();

  Rewind();
  // The two saved copies lie back to back, so the second loads correctly only if the first load
  // stopped exactly at its own end.
  for (int copy = 0; copy < 2; ++copy) {
    IPersistStream* loaded = nullptr;
    ASSERT_EQ(LoadObject(stream_, IID_IPersistStream, reinterpret_cast<void**>(&loaded)), S_OK);
    auto* node = static_cast<Node*>(loaded);
    EXPECT_EQ(node->value_, 42);
    ASSERT_NE(node->child_, nullptr);
    EXPECT_EQ(static_cast<Node*>(node->child_)->value_, -7);
    EXPECT_EQ(static_cast<Node*>(node->child_)->child_, nullptr);
    loaded->Release();
  }
}

TEST_F(ObjectPersistenceTest, NullObjectsAndFailures) {
  ASSERT_EQ(SaveObject(stream_, nullptr), S_OK);
  Rewind();
  // A pointer that is not null to begin with shows that LoadObject really clears it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(LoadObject(stream_, IID_IUnknown, &p), S_FALSE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(LoadObject(stream_, IID_IUnknown, &p), STG_E_READFAULT);  // the stream is used up

  EXPECT_EQ(SaveObject(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(LoadObject(stream_, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(SaveObject(stream_, stream_), E_NOINTERFACE);  // a stream cannot persist itself

  // A class nobody registered creates nothing.
  const CLSID foreign = MakeGuid("0BADF00D-0000-4000-8000-000000000001");
  // The stream holds a class id and nothing more; creation fails before any object data is needed.
  IStream* in = nimbrel::com::CreateMemoryStream(&foreign, sizeof foreign);
  EXPECT_EQ(LoadObject(in, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  in->Release();

  // A known class with its bytes cut short.
  Node* node = new Node();
  IStream* whole = nullptr;
  ASSERT_EQ(CreateMemoryStream(&whole), S_OK);
  ASSERT_EQ(SaveObject(whole, static_cast<IPersistStream*>(node)), S_OK);
  node->Release();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(nimbrel::com::GetMemoryStreamBytes(whole, bytes), S_OK);
  whole->Release();
  // Tries each length from 0 up to one byte short of the whole, so the cut falls in the class id,
  // the value and the child's part in turn. No half-loaded node may be handed out.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    IStream* part = nimbrel::com::CreateMemoryStream(bytes.data(), cut);
    EXPECT_EQ(LoadObject(part, IID_IUnknown, &p), STG_E_READFAULT) << cut;
    EXPECT_EQ(p, nullptr);
    part->Release();
  }
}

TEST_F(ObjectPersistenceTest, WholeBufferReadsAndWrites) {
  const double value = 2.75;
  ASSERT_EQ(PlinStreamWrite(stream_, value), S_OK);
  ASSERT_EQ(PlinStreamWrite(stream_, "abc", 3), S_OK);
  // A null buffer is accepted for zero bytes; only a length above zero makes it an error.
  ASSERT_EQ(PlinStreamWrite(stream_, nullptr, 0), S_OK);
  EXPECT_EQ(PlinStreamWrite(stream_, nullptr, 2), E_POINTER);
  EXPECT_EQ(PlinStreamWrite(nullptr, "x", 1), E_POINTER);
  Rewind();
  double got = 0;
  char text[4] = {};
  ASSERT_EQ(PlinStreamRead(stream_, &got), S_OK);
  EXPECT_EQ(got, 2.75);
  EXPECT_EQ(PlinStreamRead(stream_, text, 4), STG_E_READFAULT);  // only three left
  std::vector<uint8_t> bytes;
  ASSERT_EQ(nimbrel::com::GetMemoryStreamBytes(stream_, bytes), S_OK);
  // 8 bytes of double and 3 of text: the refused writes added nothing.
  EXPECT_EQ(bytes.size(), 11u);
  EXPECT_EQ(CreateMemoryStream(nullptr), E_POINTER);
}

}  // namespace
