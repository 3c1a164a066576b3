/*
 * Implements two small COM objects, one that answers cache folder names and paths from the
 * environment and one that creates folders and records problem texts. Both take reference counting
 * and interface lookup from a shared template base and come into being through one creator
 * template, which has to be registered before they can be created by class id. The folder answers
 * are worked out anew at each call and touch no disk. The creation hook and the recorded messages
 * are process-wide state under one mutex, shared by all instances and by the test functions.
 */
#include "platform/objectmodel/FileSystemHelpers.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/windows/Files.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"

namespace {

std::mutex hookLock;
std::function<HRESULT(const std::u16string&)> createFolderHook;
std::vector<std::u16string> reportedMessages;

// An unset variable and an empty one both give an empty string, so CacheBase passes over either
// and tries the next.
std::u16string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? nimbrel::win::Utf8ToUtf16(value) : std::u16string();
}

// A path of one character is kept, so "/" stays "/", while "/data//" becomes "/data".
std::u16string WithoutTrailingSeparators(std::u16string path) {
  while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  return path;
}

// The folder below which the application keeps its caches.
std::u16string CacheBase() {
  // This variable names the base itself, so nothing is appended; the later choices add their own
  // subfolder. With only HOME=/home/u/ set, the base is /home/u/.cache/nimbrel.
  if (std::u16string dir = EnvText("NIMBREL_CACHE_DIR"); !dir.empty()) return WithoutTrailingSeparators(dir);
  if (std::u16string xdg = EnvText("XDG_CACHE_HOME"); !xdg.empty()) return WithoutTrailingSeparators(xdg) + u"/nimbrel";
  if (std::u16string home = EnvText("HOME"); !home.empty()) return WithoutTrailingSeparators(home) + u"/.cache/nimbrel";
  std::u16string tmp = EnvText("TMPDIR");
  return (tmp.empty() ? std::u16string(u"/tmp") : WithoutTrailingSeparators(tmp)) + u"/nimbrel";
}

// Hands the caller a new BSTR to free. The null check turns a failed allocation into
// E_OUTOFMEMORY.
HRESULT GiveText(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Both helpers are stateless; one small class each.
template <class Interface>
class HelperBase : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(Interface)) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    // The virtual destructor lets this delete destroy the derived helper, and being protected it
    // keeps outside code from deleting a helper that is still referenced.
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~HelperBase() = default;

 private:
  // Starts at 1, the reference held by CreateHelper until the interface query is done.
  std::atomic<ULONG> refs_{1};
};

class DirectoryHelper final : public HelperBase<IDirectoryHelper> {
 public:
  HRESULT GetFolderPath(LONG kind, BSTR* path) override {
    if (!path) return E_POINTER;
    *path = nullptr;
    if (kind != kDirectoryKindGlobeCache) return E_INVALIDARG;
    return GiveText(CacheBase() + u"/" + kGlobeCacheFolderName, path);
  }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT GetFolderName(LONG kind, BSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (kind != kDirectoryKindGlobeCache) return E_INVALIDARG;
    return GiveText(kGlobeCacheFolderName, name);
  }
};

class SystemUtilities final : public HelperBase<ISystemUtilities> {
 public:
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT Reserved6() override { return E_NOTIMPL; }
  HRESULT CreateFolder(BSTR path) override {
    if (!path || SysStringLen(path) == 0) return E_INVALIDARG;
    const std::u16string folder(path, SysStringLen(path));
    {
      std::function<HRESULT(const std::u16string&)> hook;
      {
        std::lock_guard<std::mutex> guard(hookLock);
        // The hook is copied under the lock and called after it is released, so a hook may itself
        // call Message or replace the hook without a deadlock.
        hook = createFolderHook;
      }
      if (hook) {
        const HRESULT decided = hook(folder);
        if (FAILED(decided)) return decided;
      }
    }
    if (nimbrel::win::CreateDirectoryTree(folder.c_str())) return S_OK;
    const DWORD error = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no error code is reported as a
    // path not found.
    return HRESULT_FROM_WIN32(error ? error : ERROR_PATH_NOT_FOUND);
  }
  HRESULT Reserved8() override { return E_NOTIMPL; }
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Message(BSTR text) override {
    // SysStringLen of a null BSTR is 0, so a null text is recorded as an empty message.
    const std::u16string message(text ? text : u"", SysStringLen(text));
    std::fprintf(stderr, "%s\n", nimbrel::win::Utf16ToUtf8(message).c_str());
    std::lock_guard<std::mutex> guard(hookLock);
    reportedMessages.push_back(message);
    return S_OK;
  }
};

template <class Helper>
HRESULT CreateHelper(IUnknown* outer, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* helper = new (std::nothrow) Helper();
  if (!helper) return E_OUTOFMEMORY;
  const HRESULT hr = helper->QueryInterface(iid, ppv);
  // Gives up the creator's reference. After a successful query the count goes from 2 to 1 and the
  // caller owns the object; after a failed one it reaches 0 and the object is deleted.
  helper->Release();
  return hr;
}

}  // namespace

namespace nimbrel::om {

void RegisterFileSystemHelperClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    nimbrel::com::RegisterClassCreator(CLSID_DirectoryHelper, CreateHelper<DirectoryHelper>);
    nimbrel::com::RegisterClassCreator(CLSID_SystemUtilities, CreateHelper<SystemUtilities>);
  });
}

void SetCreateFolderHookForTests(std::function<HRESULT(const std::u16string& path)> hook) {
  std::lock_guard<std::mutex> guard(hookLock);
  createFolderHook = std::move(hook);
}

std::vector<std::u16string> TakeReportedMessagesForTests() {
  std::lock_guard<std::mutex> guard(hookLock);
  std::vector<std::u16string> taken;
  // The swap empties the shared list while the lock is held, so each message is handed out once.
  taken.swap(reportedMessages);
  return taken;
}

}  // namespace nimbrel::om
