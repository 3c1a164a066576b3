// Document releases and save version tables.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/com/MemoryStream.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/plinthos/StreamVersion.h"
#include "platform/windows/WinError.h"

namespace {

// The table holds one save version for each release, indexed by release number, so 330 reads entry
// 3 and gives 1 while 320 reads entry 2 and gives -1. A release beyond the end takes the last
// entry: both 6 and 1000 give 1 from this six-entry table. The negative release -4 gives -1, which
// is also the value of the first entry.
TEST(StreamVersion, SaveVersionTable) {
  const LONG table[] = {-1, -1, -1, 1, 1, 1};
  struct Case {
    LONG release;
    LONG expected;
  };
  for (const Case& c : {Case{velmarOrvaneVersion300, -1}, Case{velmarOrvaneVersion320, -1},
                        Case{velmarOrvaneVersion330, 1}, Case{velmarOrvaneVersion370, 1}, Case{-4, -1}, Case{6, 1},
                        Case{1000, 1}})
    EXPECT_EQ(PlinStreamGetSaveVersion(c.release, table), c.expected) << c.release;
  const LONG two[] = {5, 9};  // a table of the first two releases only
  // Release 310 is index 1, the last entry here, and 370 lies past the end, so both give 9. The
  // entry count follows the array passed in, not the number of known releases.
  EXPECT_EQ(PlinStreamGetSaveVersion(velmarOrvaneVersion310, two), 9);
  EXPECT_EQ(PlinStreamGetSaveVersion(velmarOrvaneVersion370, two), 9);
  // A null table gives -1 even when the count says six entries, and a count of zero gives -1 even
  // when the table is real.
  EXPECT_EQ(PlinStreamGetSaveVersion(0, nullptr, 6), -1);
  EXPECT_EQ(PlinStreamGetSaveVersion(0, table, 0), -1);
}

TEST(StreamVersion, ReleasesAndProductValues) {
  struct Case {
    LONG product;
    velmarOrvaneVersion release;
  };
  // A product value between two releases maps down to the older one: 315 becomes 310 and 369
  // becomes 350. Values below the first release map to 300 and values above the last map to 370.
  for (const Case& c : {Case{0, velmarOrvaneVersion300}, Case{300, velmarOrvaneVersion300},
                        Case{315, velmarOrvaneVersion310}, Case{330, velmarOrvaneVersion330},
                        Case{369, velmarOrvaneVersion350}, Case{370, velmarOrvaneVersion370},
                        Case{999, velmarOrvaneVersion370}})
    EXPECT_EQ(PlinDocumentRelease(c.product), c.release) << c.product;
  // Converting a release to its product value and back must give the same release, so each release
  // needs a product value of its own.
  for (LONG r = 0; r < static_cast<LONG>(kOrvaneVersionCount); ++r)
    EXPECT_EQ(PlinDocumentRelease(PlinDocumentVersionValue(r)), r);
  EXPECT_EQ(PlinDocumentVersionValue(velmarOrvaneVersionCurrent), kCurrentDocumentVersionValue);
}

// A stream that answers IDocumentVersion, as the object stream does.
class VersionedStream final : public IDocumentVersion {
 public:
  // The result argument lets a test make the getter fail although a value is present.
  explicit VersionedStream(LONG value, HRESULT result = S_OK) : value_(value), result_(result) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IDocumentVersion::kIID) {
      *ppv = static_cast<IDocumentVersion*>(this);
      // The caller receives a reference of its own and has to release it; the tests read refs_ to
      // see that this happened.
      AddRef();
      return S_OK;
    }
    // Answers IStream through the memory stream it wraps would be the real
    // case; here the version interface is what is looked at.
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // The count is only recorded and nothing is deleted at zero, because the tests keep these
  // objects on the stack.
  ULONG Release() override { return --refs_; }
  HRESULT put_DocumentVersion(LONG v) override {
    value_ = v;
    return S_OK;
  }
  HRESULT get_DocumentVersion(LONG* v) override {
    *v = value_;
    // The value is written even when the result is a failure, so a caller that ignores the HRESULT
    // would pick up a plausible but wrong version.
    return result_;
  }
  // Starts at 1 for the test's own hold on the object, and is public so that the test can compare
  // it after a lookup.
  std::atomic<ULONG> refs_{1};

 private:
  LONG value_;
  HRESULT result_;
};

// A memory stream whose QueryInterface also answers the version interface.
class StreamWithVersion final : public IStream {
 public:
  // The inner stream is owned and released in the destructor. The version object is only borrowed
  // and must outlive every query made through this stream.
  explicit StreamWithVersion(VersionedStream* version) : inner_(nimbrel::com::CreateMemoryStream()), version_(version) {}
  ~StreamWithVersion() { inner_->Release(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // The version interface is answered by the other object, so the reference taken here is
    // counted in its refs_ and not in this class.
    if (riid == IDocumentVersion::kIID) return version_->QueryInterface(riid, ppv);
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants because scope decides the lifetime; a Release by the code under test
  // cannot destroy the stream.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* p, ULONG n, ULONG* r) override { return inner_->Read(p, n, r); }
  HRESULT Write(const void* p, ULONG n, ULONG* w) override { return inner_->Write(p, n, w); }
  HRESULT Seek(LARGE_INTEGER m, DWORD o, ULARGE_INTEGER* p) override { return inner_->Seek(m, o, p); }
  HRESULT SetSize(ULARGE_INTEGER s) override { return inner_->SetSize(s); }
  HRESULT CopyTo(IStream* t, ULARGE_INTEGER c, ULARGE_INTEGER* r, ULARGE_INTEGER* w) override {
    return inner_->CopyTo(t, c, r, w);
  }
  HRESULT Commit(DWORD f) override { return inner_->Commit(f); }
  HRESULT Revert() override { return inner_->Revert(); }
  HRESULT LockRegion(ULARGE_INTEGER o, ULARGE_INTEGER c, DWORD t) override { return inner_->LockRegion(o, c, t); }
  HRESULT UnlockRegion(ULARGE_INTEGER o, ULARGE_INTEGER c, DWORD t) override { return inner_->UnlockRegion(o, c, t); }
  HRESULT Stat(STATSTG* s, DWORD f) override { return inner_->Stat(s, f); }
  HRESULT Clone(IStream** c) override { return inner_->Clone(c); }

 private:
  IStream* inner_;
  VersionedStream* version_;
};

// A null stream and a stream without the version interface both count as the current release. Only
// a successful answer from the interface changes that.
TEST(StreamVersion, DocumentVersionOfAStream) {
  EXPECT_EQ(PlinStreamGetDocumentVersion(nullptr), velmarOrvaneVersionCurrent);
  IStream* plain = nimbrel::com::CreateMemoryStream();
  EXPECT_EQ(PlinStreamGetDocumentVersion(plain), velmarOrvaneVersionCurrent);
  plain->Release();

  VersionedStream version(310);
  StreamWithVersion stream(&version);
  EXPECT_EQ(PlinStreamGetDocumentVersion(&stream), velmarOrvaneVersion310);
  // The second lookup on the same stream must see the new value, so the version has to be asked
  // for again on each call.
  version.put_DocumentVersion(370);
  EXPECT_EQ(PlinStreamGetDocumentVersion(&stream), velmarOrvaneVersion370);
  EXPECT_EQ(version.refs_, 1u);  // the lookup gave its reference back

  // 300 is stored but the getter returns E_FAIL, so the lookup must fall back to the current
  // release and not report 300.
  VersionedStream failing(300, E_FAIL);
  StreamWithVersion broken(&failing);
  EXPECT_EQ(PlinStreamGetDocumentVersion(&broken), velmarOrvaneVersionCurrent);
}

}  // namespace
