// IStorage and IStream over compound files: modes, transactions, names,
// elements, share modes and the safety of saves.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <map>

#include "platform/com/ClassRegistry.h"
#include "tests/platform/com/storage_test_support.h"

namespace storage_test {
namespace {

// Changes wait for Commit, and no second open of the file is admitted while this one lasts.
constexpr DWORD kCreateTransacted = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;  // 0x11012
// Differs from the mode above in its share flag alone: readers that put up with a writer may join,
// other writers may not.
constexpr DWORD kCreateDenyWrite = STGM_TRANSACTED | STGM_CREATE | STGM_SHARE_DENY_WRITE | STGM_READWRITE;  // 0x11022
// Without STGM_TRANSACTED, changes need no Commit to be kept: the final release saves them too.
constexpr DWORD kCreateDirect = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr DWORD kStreamCreate = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;  // 0x1012
// STGM_READ is zero, so the share flag is the whole value and the absence of a write bit means
// reading.
constexpr DWORD kStreamRead = STGM_SHARE_EXCLUSIVE;                                     // 0x10
// No share flag is given here, and the table in ShareModesRefuseConflictingOpens shows this mode
// refused beside an exclusive opener.
constexpr DWORD kOpenRead = STGM_TRANSACTED;                                             // 0x10000
constexpr DWORD kOpenReadDenyWrite = STGM_TRANSACTED | STGM_SHARE_DENY_WRITE;            // 0x10020
constexpr DWORD kOpenReadShared = STGM_TRANSACTED | STGM_SHARE_DENY_NONE;                // 0x10040
constexpr DWORD kOpenWriteShared = STGM_TRANSACTED | STGM_SHARE_DENY_NONE | STGM_READWRITE;  // 0x10042
// Conversion without a write bit, so the file on disk cannot be replaced.
constexpr DWORD kConvertRead = STGM_TRANSACTED | STGM_CONVERT;                            // 0x30000

// Gives the tests a folder of their own and helpers that take a bare file name and resolve it
// inside that folder.
class StorageTest : public ::testing::Test {
 protected:
  std::u16string PathOf(const std::string& name) const { return U16((folder_ / name).string()); }

  // The caller owns the one reference returned. A failure is recorded but does not end the test,
  // because a fatal assertion cannot be used in a function that returns a value.
  IStorage* Create(const std::string& name, DWORD mode = kCreateTransacted) {
    IStorage* storage = nullptr;
    EXPECT_EQ(StgCreateDocfile(PathOf(name).c_str(), mode, 0, &storage), S_OK);
    return storage;
  }

  // Hands back the code unchecked, since many callers expect a refusal.
  HRESULT Open(const std::string& name, DWORD mode, IStorage** storage) {
    return StgOpenStorage(PathOf(name).c_str(), nullptr, mode, nullptr, 0, storage);
  }

  // The stream names and contents of the file as it is on disk now, read
  // from a copy so that the file's own locks do not matter.
  std::map<std::string, Bytes> OnDisk(const std::string& name) {
    // The copy lives in the same folder and is removed before returning, so later checks of the
    // folder's file names do not see it.
    const fs::path copy = folder_ / (name + ".snapshot");
    fs::copy_file(folder_ / name, copy, fs::copy_options::overwrite_existing);
    std::map<std::string, Bytes> streams;
    IStorage* storage = nullptr;
    const HRESULT hr = StgOpenStorage(U16(copy.string()).c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr,
                                      0, &storage);
    EXPECT_EQ(hr, S_OK) << "the file on disk is a valid compound file";
    // If the copy cannot be opened the map stays empty, and the recorded failure above tells this
    // apart from a file without streams.
    if (SUCCEEDED(hr)) {
      IEnumSTATSTG* elements = nullptr;
      EXPECT_EQ(storage->EnumElements(0, nullptr, 0, &elements), S_OK);
      STATSTG stat{};
      while (elements->Next(1, &stat, nullptr) == S_OK) {
        // Only the root's own streams are collected; a storage among the elements is passed over
        // and its contents do not appear in the map.
        if (stat.type == STGTY_STREAM)
          streams[nimbrel::win::Utf16ToUtf8(stat.pwcsName)] = ReadStream(storage, stat.pwcsName);
        // Next allocates the name of each element, so it is freed for storages as well as for
        // streams.
        CoTaskMemFree(stat.pwcsName);
      }
      // Enumerator and storage are let go before the copy is deleted.
      elements->Release();
      storage->Release();
    }
    fs::remove(copy);
    return streams;
  }

  ScratchFolder folder_;
};

// ---------------------------------------------------------------- names

TEST_F(StorageTest, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  IStorage* root = Create("names.dat");
  ASSERT_EQ(WriteStream(root, u"Contents", Pattern(10, 1)), S_OK);
  IStream* stream = nullptr;
  // STGM_CREATE is absent, so a name already in use is an error and does not replace the stream.
  EXPECT_EQ(root->CreateStream(u"CONTENTS", STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &stream),
            STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(stream, nullptr);
  IStorage* sub = nullptr;
  // Streams and storages share one set of names within their parent.
  EXPECT_EQ(root->CreateStorage(u"contents", STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &sub),
            STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(ReadStream(root, u"cOnTeNtS"), Pattern(10, 1));
  // Greek and Cyrillic letters fold too.
  ASSERT_EQ(WriteStream(root, u"Σφαίρα", Pattern(3, 2), STGM_SHARE_EXCLUSIVE | STGM_READWRITE), S_OK);
  // The accented letter must fold as well, or this would be taken for a second, new stream.
  EXPECT_EQ(WriteStream(root, u"ΣΦΑΊΡΑ", Pattern(3, 2), STGM_SHARE_EXCLUSIVE | STGM_READWRITE),
            STG_E_FILEALREADYEXISTS);
  ASSERT_EQ(WriteStream(root, u"глобус", Pattern(3, 3), STGM_SHARE_EXCLUSIVE | STGM_READWRITE), S_OK);
  EXPECT_EQ(ReadStream(root, u"ГЛОБУС"), Pattern(3, 3));
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  // The map compares names exactly, so these lookups succeed only if the file kept the spelling
  // used at creation.
  const auto streams = OnDisk("names.dat");
  EXPECT_TRUE(streams.count("Contents"));
  EXPECT_TRUE(streams.count("Σφαίρα"));
}

TEST_F(StorageTest, BadNamesAndMissingElements) {
  IStorage* root = Create("bad.dat");
  ASSERT_EQ(WriteStream(root, u"stream", {}), S_OK);
  IStorage* sub = nullptr;
  ASSERT_EQ(root->CreateStorage(u"folder", kStreamCreate, 0, 0, &sub), S_OK);
  sub->Release();
  // 31 UTF-16 units is the longest name accepted; the table below refuses 32 for opening and
  // creating alike.
  const std::u16string longest(31, u'x');
  EXPECT_EQ(WriteStream(root, longest, {}), S_OK);
  // The codes expected for one name, first from OpenStream and then from CreateStream.
  struct Case {
    const char16_t* name;
    HRESULT open;
    HRESULT create;
  } cases[] = {
      {u"", STG_E_INVALIDNAME, STG_E_INVALIDNAME},
      {u"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", STG_E_INVALIDNAME, STG_E_INVALIDNAME},  // 32 units
      // Not created, but looked up: a file written elsewhere may hold them.
      {u"a/b", STG_E_FILENOTFOUND, STG_E_INVALIDNAME},
      {u"a\\b", STG_E_FILENOTFOUND, STG_E_INVALIDNAME},
      {u"a:b", STG_E_FILENOTFOUND, STG_E_INVALIDNAME},
      {u"a!b", STG_E_FILENOTFOUND, STG_E_INVALIDNAME},
      {nullptr, STG_E_INVALIDPOINTER, STG_E_INVALIDPOINTER},
      {u"missing", STG_E_FILENOTFOUND, S_OK},
      {u"folder", STG_E_FILENOTFOUND, STG_E_FILEALREADYEXISTS},  // a storage, not a stream
  };
  // Opening comes before creating within a row, because the row with the missing name creates that
  // stream and an open afterwards would succeed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? nimbrel::win::Utf16ToUtf8(c.name) : "null");
    IStream* stream = nullptr;
    EXPECT_EQ(root->OpenStream(c.name, nullptr, kStreamRead, 0, &stream), c.open);
    // A failed open must leave null, and the check after the create relies on that to know whether
    // there is something to release.
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(root->CreateStream(c.name, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, 0, &stream), c.create);
    if (stream) stream->Release();
  }
  // An element of the wrong kind is reported as not found, the same as a name that does not exist.
  EXPECT_EQ(root->OpenStorage(u"stream", nullptr, kStreamRead, nullptr, 0, &sub), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->OpenStorage(u"nothing", nullptr, kStreamRead, nullptr, 0, &sub), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->DestroyElement(u"nothing"), STG_E_FILENOTFOUND);
  root->Release();
}

// ---------------------------------------------------------------- transactions

TEST_F(StorageTest, TransactedChangesReachTheFileOnlyAtCommit) {
  IStorage* root = Create("doc.gmx");
  ASSERT_EQ(WriteStream(root, u"Globe", Pattern(100, 1)), S_OK);
  EXPECT_TRUE(OnDisk("doc.gmx").empty()) << "nothing before the commit";
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(OnDisk("doc.gmx"), (std::map<std::string, Bytes>{{"Globe", Pattern(100, 1)}}));

  // Changes after the commit, then Revert: back to the commit, and objects
  // opened meanwhile are dead.
  ASSERT_EQ(WriteStream(root, u"Globe", Pattern(5000, 2)), S_OK);
  // A stream that did not exist at the last commit, so Revert has to remove it as well as restore
  // the changed one.
  ASSERT_EQ(WriteStream(root, u"Layers", Pattern(20, 3)), S_OK);
  IStream* open = nullptr;
  ASSERT_EQ(root->OpenStream(u"Layers", nullptr, kStreamRead, 0, &open), S_OK);
  ASSERT_EQ(root->Revert(), S_OK);
  uint8_t byte;
  ULONG got = 0;
  // The object itself is still valid memory and must be released, but it no longer leads to any
  // data.
  EXPECT_EQ(open->Read(&byte, 1, &got), STG_E_REVERTED);
  open->Release();
  HRESULT hr = S_OK;
  // The root storage stays usable after Revert, unlike the stream opened from it.
  EXPECT_EQ(ReadStream(root, u"Globe"), Pattern(100, 1));
  // The code is passed out through the last argument, since an empty result alone could also mean
  // an empty stream.
  ReadStream(root, u"Layers", &hr);
  EXPECT_EQ(hr, STG_E_FILENOTFOUND);

  // Released without a commit: the file keeps the last commit.
  ASSERT_EQ(WriteStream(root, u"Lost", Pattern(20, 4)), S_OK);
  root->Release();
  EXPECT_EQ(OnDisk("doc.gmx"), (std::map<std::string, Bytes>{{"Globe", Pattern(100, 1)}}));
}

TEST_F(StorageTest, DirectChangesReachTheFileAtCommitAndAtFinalRelease) {
  IStorage* root = Create("direct.dat", kCreateDirect);
  ASSERT_EQ(WriteStream(root, u"one", Pattern(10, 1)), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  EXPECT_EQ(OnDisk("direct.dat"), (std::map<std::string, Bytes>{{"one", Pattern(10, 1)}}));
  ASSERT_EQ(WriteStream(root, u"two", Pattern(10, 2)), S_OK);
  // A second object on the same file, opened for writing, so that releasing the root is not the
  // final release.
  IStream* stream = nullptr;
  ASSERT_EQ(root->OpenStream(u"one", nullptr, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &stream), S_OK);
  root->Release();
  // The stream keeps the file open; its change lands at its release.
  ASSERT_EQ(stream->Write("!", 1, nullptr), S_OK);
  stream->Release();
  // The new stream object starts at position 0, so its one-byte write replaces the first byte and
  // leaves the other nine.
  Bytes one = Pattern(10, 1);
  one[0] = '!';
  EXPECT_EQ(OnDisk("direct.dat"), (std::map<std::string, Bytes>{{"one", one}, {"two", Pattern(10, 2)}}));
  EXPECT_EQ(folder_.Names(), (std::set<std::string>{"direct.dat"})) << "no temporary file is left";
}

TEST_F(StorageTest, CreateOverAnExistingFile) {
  IStorage* root = Create("old.dat");
  ASSERT_EQ(WriteStream(root, u"old", Pattern(10, 1)), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  // The exact bytes are kept, so that the comparisons below notice a rewrite even if it holds the
  // same streams.
  const Bytes before = ReadFile(folder_ / "old.dat");

  // Without STGM_CREATE the file is refused and untouched.
  EXPECT_EQ(StgCreateDocfile(PathOf("old.dat").c_str(), STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0,
                             &root),
            STG_E_FILEALREADYEXISTS);
  // The variable still held the released storage, so null here shows that a refused create clears
  // its output.
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(ReadFile(folder_ / "old.dat"), before);

  // Transacted STGM_CREATE starts empty; the old bytes stay until the commit.
  root = Create("old.dat");
  HRESULT hr = S_OK;
  ReadStream(root, u"old", &hr);
  EXPECT_EQ(hr, STG_E_FILENOTFOUND);
  ASSERT_EQ(WriteStream(root, u"new", Pattern(10, 2)), S_OK);
  // The uncommitted stream exists in memory only; the file still has its old contents byte for
  // byte.
  EXPECT_EQ(ReadFile(folder_ / "old.dat"), before);
  ASSERT_EQ(root->Revert(), S_OK);  // to the empty start, which is not yet on disk
  // The revert dropped the new stream, so this commit replaces the old contents with a storage
  // that has no elements.
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  EXPECT_TRUE(OnDisk("old.dat").empty());
}

TEST_F(StorageTest, AFailedSaveLeavesTheOriginalIntact) {
  IStorage* root = Create("safe.gmx");
  ASSERT_EQ(WriteStream(root, u"Globe", Pattern(3000, 1)), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  const Bytes good = ReadFile(folder_ / "safe.gmx");
  // One mebibyte, well above the 64 KiB limit set below, so the save is bound to hit it.
  ASSERT_EQ(WriteStream(root, u"Globe", Pattern(1 << 20, 2)), S_OK);

  // A file size limit below the new file's size stands for a full disk.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with an error code instead.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, so that limit and signal handler are restored before
  // anything else writes a file.
  const HRESULT failed = root->Commit(STGC_DEFAULT);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_EQ(failed, STG_E_MEDIUMFULL);
  // Holds only if the new contents are written somewhere else first and take the file's place once
  // complete.
  EXPECT_EQ(ReadFile(folder_ / "safe.gmx"), good);
  EXPECT_EQ(folder_.Names(), (std::set<std::string>{"safe.gmx"})) << "the temporary file is removed";
  // The changes are still there to save once the disk has room.
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // Releasing after the successful retry must leave the larger contents in place, as the check
  // below confirms.
  root->Release();
  EXPECT_EQ(OnDisk("safe.gmx"), (std::map<std::string, Bytes>{{"Globe", Pattern(1 << 20, 2)}}));
}

TEST_F(StorageTest, AFailedSaveInAReadOnlyFolderLeavesTheOriginalIntact) {
  // Root may write in any folder, so the refusal that this test needs would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  IStorage* root = Create("safe.gmx");
  ASSERT_EQ(WriteStream(root, u"Globe", Pattern(10, 1)), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  const Bytes good = ReadFile(folder_ / "safe.gmx");
  // The same length as before, so a partial save would show in the contents and not in the size.
  ASSERT_EQ(WriteStream(root, u"Globe", Pattern(10, 2)), S_OK);
  // Without write permission on the folder no new file can be made in it, although the existing
  // file could still be written.
  fs::permissions(folder_.path(), fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_ACCESSDENIED);
  // Put back before the checks, since files in the folder cannot be deleted without it.
  fs::permissions(folder_.path(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(ReadFile(folder_ / "safe.gmx"), good);
  // The second contents were never committed, so the transacted storage drops them here.
  root->Release();
}

// ---------------------------------------------------------------- access and share modes

TEST_F(StorageTest, ReadOnlyStoragesRefuseChanges) {
  IStorage* root = Create("ro.dat");
  ASSERT_EQ(WriteStream(root, u"Layer", Pattern(10, 1)), S_OK);
  IStorage* sub = nullptr;
  ASSERT_EQ(root->CreateStorage(u"sub", kStreamCreate, 0, 0, &sub), S_OK);
  sub->Release();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  // Compared at the end, to show that no refused call changed the file.
  const Bytes before = ReadFile(folder_ / "ro.dat");

  // Two transacted modes and one direct mode, none with a write bit, so a refusal cannot hinge on
  // transactions.
  for (DWORD mode : {kOpenRead, kOpenReadDenyWrite, DWORD(STGM_READ | STGM_SHARE_DENY_WRITE)}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Open("ro.dat", mode, &root), S_OK);
    IStream* stream = nullptr;
    EXPECT_EQ(root->CreateStream(u"new", kStreamCreate, 0, 0, &stream), STG_E_ACCESSDENIED);
    // Asking for write access fails at the open; the parent's access limits what its elements can
    // be opened with.
    EXPECT_EQ(root->OpenStream(u"Layer", nullptr, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &stream),
              STG_E_ACCESSDENIED);
    // Reading is allowed, and the stream got this way then refuses the writing calls itself.
    ASSERT_EQ(root->OpenStream(u"Layer", nullptr, kStreamRead, 0, &stream), S_OK);
    EXPECT_EQ(stream->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
    ULARGE_INTEGER size{};
    EXPECT_EQ(stream->SetSize(size), STG_E_ACCESSDENIED);
    stream->Release();
    EXPECT_EQ(root->CreateStorage(u"s2", kStreamCreate, 0, 0, &sub), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->DestroyElement(u"Layer"), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->RenameElement(u"Layer", u"Other"), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->SetClass(CLSID_NULL), STG_E_ACCESSDENIED);
    // Commit is refused even though there is nothing to save.
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_ACCESSDENIED);
    root->Release();
  }
  // A sub-storage opened for reading inside a writable root is read-only too.
  ASSERT_EQ(Open("ro.dat", STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, &root), S_OK);
  // The mode of the sub-storage counts, not that of the root: the root could create this stream,
  // the sub-storage may not.
  ASSERT_EQ(root->OpenStorage(u"sub", nullptr, kStreamRead, nullptr, 0, &sub), S_OK);
  IStream* stream = nullptr;
  EXPECT_EQ(sub->CreateStream(u"new", kStreamCreate, 0, 0, &stream), STG_E_ACCESSDENIED);
  sub->Release();
  // Released without a commit, so the writable open leaves the file unchanged too.
  root->Release();
  EXPECT_EQ(ReadFile(folder_ / "ro.dat"), before);
  // Creation needs write access (except for a conversion).
  EXPECT_EQ(StgCreateDocfile(PathOf("x.dat").c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE, 0, &root), STG_E_INVALIDFLAG);
  // STGM_CREATE is not accepted when opening an existing file, even together with write access.
  EXPECT_EQ(StgOpenStorage(PathOf("ro.dat").c_str(), nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                           nullptr, 0, &root),
            STG_E_INVALIDFLAG);
}

TEST_F(StorageTest, ShareModesRefuseConflictingOpens) {
  // The first open is still held while the second is tried. A conflict can come from either side:
  // the second may ask for access that the first denies, or deny access that the first already
  // has.
  struct Case {
    DWORD first;
    DWORD second;
    HRESULT expected;
  } cases[] = {
      {kCreateTransacted, kOpenRead, STG_E_SHAREVIOLATION},  // exclusive writer
      {kCreateTransacted, kOpenReadShared, STG_E_SHAREVIOLATION},
      {kCreateDenyWrite, kOpenReadShared, S_OK},  // readers may join a deny-write writer
      {kCreateDenyWrite, kOpenWriteShared, STG_E_SHAREVIOLATION},
      {kOpenReadDenyWrite, kOpenReadDenyWrite, S_OK},
      {kOpenReadDenyWrite, kOpenWriteShared, STG_E_SHAREVIOLATION},
      {kOpenWriteShared, kOpenReadShared, S_OK},
      {kOpenWriteShared, kOpenWriteShared, S_OK},
      {kOpenWriteShared, kOpenReadDenyWrite, STG_E_SHAREVIOLATION},  // would deny a writer already there
      {STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE, kOpenRead, STG_E_SHAREVIOLATION},
  };
  {
    IStorage* root = Create("shared.dat");
    // The file must exist before the rows whose first mode opens it and does not create it.
    root->Commit(STGC_DEFAULT);
    root->Release();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    IStorage* first = nullptr;
    // A mode with STGM_CREATE goes to StgCreateDocfile, since StgOpenStorage refuses that flag.
    if (c.first & STGM_CREATE)
      ASSERT_EQ(StgCreateDocfile(PathOf("shared.dat").c_str(), c.first, 0, &first), S_OK);
    else
      ASSERT_EQ(Open("shared.dat", c.first, &first), S_OK);
    // The access bits: a first opener without write access has nothing to commit and would be
    // refused.
    if (c.first & (STGM_WRITE | STGM_READWRITE)) {
      // The locks move with the file when a commit replaces it.
      ASSERT_EQ(WriteStream(first, u"s", Pattern(10, 1)), S_OK);
      ASSERT_EQ(first->Commit(STGC_DEFAULT), S_OK);
    }
    // Starts as null in each row, so the release below is skipped when the open was refused.
    IStorage* second = nullptr;
    EXPECT_EQ(Open("shared.dat", c.second, &second), c.expected);
    if (second) second->Release();
    first->Release();
    // The same mode now succeeds, so the refusals above came from the first opener and not from
    // the mode or the file.
    ASSERT_EQ(Open("shared.dat", c.second, &second), S_OK) << "free again once the first is closed";
    second->Release();
  }
}

TEST_F(StorageTest, ShareModesHoldAcrossProcesses) {
  IStorage* root = Create("process.dat");
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  const std::u16string path = PathOf("process.dat");
  // Returns 0 if the child could open the file, 1 for a sharing conflict, 2 for another error and
  // -1 if the child did not exit normally.
  auto openInChild = [&]() {
    const pid_t child = fork();
    if (child == 0) {
      IStorage* storage = nullptr;
      const HRESULT hr = StgOpenStorage(path.c_str(), nullptr, kOpenReadDenyWrite, nullptr, 0, &storage);
      // Ends the child at once, without running exit handlers or the rest of the test run it
      // inherited from the parent.
      _exit(hr == S_OK ? 0 : hr == STG_E_SHAREVIOLATION ? 1 : 2);
    }
    int status = 0;
    // Waiting here means that the child is gone, and its open file with it, before the parent goes
    // on.
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The parent still holds the file exclusively, so the child meets a sharing conflict. Once the
  // root is released the same open succeeds.
  EXPECT_EQ(openInChild(), 1);
  root->Release();
  EXPECT_EQ(openInChild(), 0);
}

// ---------------------------------------------------------------- conversion, probing, temporary files

TEST_F(StorageTest, ConvertOpensAPlainFileAsAStorage) {
  const Bytes plain = Pattern(6000, 7);
  WriteFile(folder_ / "plain.bin", plain);
  EXPECT_EQ(StgIsStorageFile(PathOf("plain.bin").c_str()), S_FALSE);

  IStorage* root = nullptr;
  // A success code other than S_OK, which tells the caller that the file was not a storage before.
  ASSERT_EQ(StgCreateDocfile(PathOf("plain.bin").c_str(), kConvertRead, 0, &root), STG_S_CONVERTED);
  // The bytes of the plain file turn up as a single stream.
  EXPECT_EQ(ReadStream(root, u"Contents"), plain);
  IStream* stream = nullptr;
  EXPECT_EQ(root->CreateStream(u"x", kStreamCreate, 0, 0, &stream), STG_E_ACCESSDENIED);
  root->Release();
  EXPECT_EQ(ReadFile(folder_ / "plain.bin"), plain) << "a read-only conversion leaves the file alone";

  // With write access the committed file becomes a compound file.
  ASSERT_EQ(StgCreateDocfile(PathOf("plain.bin").c_str(), STGM_CONVERT | STGM_TRANSACTED | STGM_READWRITE |
                                                            STGM_SHARE_EXCLUSIVE,
                             0, &root),
            STG_S_CONVERTED);
  // The conversion reaches the disk here; afterwards the file is recognised as a storage.
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  EXPECT_EQ(StgIsStorageFile(PathOf("plain.bin").c_str()), S_OK);
  // This map compares names exactly and so fixes the spelling in capitals, which the earlier read
  // by another spelling could not.
  EXPECT_EQ(OnDisk("plain.bin"), (std::map<std::string, Bytes>{{"CONTENTS", plain}}));
}

TEST_F(StorageTest, IsStorageFile) {
  IStorage* root = Create("real.dat");
  // Released without a commit, yet the file counts as a storage: creating a new one writes a valid
  // empty compound file at once.
  root->Release();
  WriteFile(folder_ / "empty.bin", {});
  WriteFile(folder_ / "text.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  Bytes almost = ReadFile(folder_ / "real.dat");
  // Flips one bit in the last of the eight signature bytes, so a check that looks at fewer bytes
  // would accept the file.
  almost[7] ^= 1;
  WriteFile(folder_ / "almost.dat", almost);
  struct Case {
    const char* name;
    HRESULT expected;
  } cases[] = {{"real.dat", S_OK},           {"empty.bin", S_FALSE},
               {"text.txt", S_FALSE},        {"almost.dat", S_FALSE},
               {"missing.dat", STG_E_FILENOTFOUND}};
  for (const Case& c : cases) EXPECT_EQ(StgIsStorageFile(PathOf(c.name).c_str()), c.expected) << c.name;
  // A null path is reported as a bad name, while a null element name gives STG_E_INVALIDPOINTER in
  // BadNamesAndMissingElements.
  EXPECT_EQ(StgIsStorageFile(nullptr), STG_E_INVALIDNAME);
  EXPECT_EQ(Open("missing.dat", kOpenRead, &root), STG_E_FILENOTFOUND);
  // The probe answers S_FALSE for such a file, but opening it is an error.
  EXPECT_EQ(Open("text.txt", kOpenRead, &root), STG_E_INVALIDHEADER);
  // A '\' separates folders as on Windows.
  const std::string windowsStyle = folder_.path().string() + "\\real.dat";
  EXPECT_EQ(StgIsStorageFile(U16(windowsStyle).c_str()), S_OK);
}

TEST_F(StorageTest, TemporaryAndDeleteOnReleaseFilesGoAway) {
  IStorage* root = nullptr;
  // With a null name the function picks a file name itself, and Stat below is how the test learns
  // it.
  ASSERT_EQ(StgCreateDocfile(nullptr, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, &root), S_OK);
  STATSTG stat{};
  ASSERT_EQ(root->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  const fs::path temporary = nimbrel::win::Utf16ToUtf8(stat.pwcsName);
  // With STATFLAG_DEFAULT the name is allocated for the caller, who has to free it.
  CoTaskMemFree(stat.pwcsName);
  EXPECT_TRUE(fs::exists(temporary));
  ASSERT_EQ(WriteStream(root, u"Symbol", Pattern(100, 1)), S_OK);
  // A commit does not make the file permanent; it still goes at the final release.
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  EXPECT_FALSE(fs::exists(temporary));

  root = Create("gone.dat", kCreateTransacted | STGM_DELETEONRELEASE);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // The flag acts at the release, so the committed file is there until then.
  EXPECT_TRUE(fs::exists(folder_ / "gone.dat"));
  root->Release();
  EXPECT_FALSE(fs::exists(folder_ / "gone.dat"));
}

// ---------------------------------------------------------------- elements

TEST_F(StorageTest, StatReportsElements) {
  constexpr CLSID kClass = MakeGuid("B2112C59-58B7-4F1B-9384-0FE381280C74");
  IStorage* root = Create("stat.dat");
  ASSERT_EQ(root->SetClass(kClass), S_OK);
  // The second argument is the mask of bits to change: the low eight bits become 0xF0 and the rest
  // keep their value.
  ASSERT_EQ(root->SetStateBits(0xF0, 0xFF), S_OK);
  STATSTG stat{};
  ASSERT_EQ(root->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  // The reported path is absolute with links resolved, so the expected one is made canonical
  // before comparing.
  EXPECT_EQ(fs::path(nimbrel::win::Utf16ToUtf8(stat.pwcsName)), fs::canonical(folder_ / "stat.dat"));
  CoTaskMemFree(stat.pwcsName);
  EXPECT_EQ(stat.type, DWORD(STGTY_STORAGE));
  EXPECT_EQ(stat.clsid, kClass);
  EXPECT_EQ(stat.grfStateBits, 0xF0u);
  // The mode comes back as it was passed to the create call.
  EXPECT_EQ(stat.grfMode, kCreateTransacted);

  IStream* stream = nullptr;
  ASSERT_EQ(root->CreateStream(u"Data", kStreamCreate, 0, 0, &stream), S_OK);
  ASSERT_EQ(stream->Write("abcdef", 6, nullptr), S_OK);
  // With STATFLAG_NONAME no name is allocated, so there is nothing to free after this call.
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.pwcsName, nullptr);
  EXPECT_EQ(stat.type, DWORD(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 6u);
  stream->Release();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();

  // Opened again so that class id and state bits have to come from the file and not from the
  // objects above.
  ASSERT_EQ(Open("stat.dat", kOpenRead, &root), S_OK);
  CLSID read{};
  ASSERT_EQ(ReadClassStg(root, &read), S_OK);
  EXPECT_EQ(read, kClass);
  ASSERT_EQ(root->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.grfStateBits, 0xF0u) << "state bits are kept in the file";
  root->Release();
}

TEST_F(StorageTest, EnumerationListsElementsInNameOrder) {
  IStorage* root = Create("enum.dat");
  // Created out of order and in mixed case, so the order seen below cannot be that of creation.
  for (const char16_t* name : {u"bbb", u"a", u"CC", u"b"}) ASSERT_EQ(WriteStream(root, name, Pattern(3, 1)), S_OK);
  IStorage* sub = nullptr;
  ASSERT_EQ(root->CreateStorage(u"dd", kStreamCreate, 0, 0, &sub), S_OK);
  sub->Release();
  IEnumSTATSTG* elements = nullptr;
  ASSERT_EQ(root->EnumElements(0, nullptr, 0, &elements), S_OK);
  STATSTG stats[8]{};
  ULONG fetched = 0;
  // Five elements for eight places: S_FALSE says that fewer were delivered than asked for, and the
  // count says how many are valid.
  ASSERT_EQ(elements->Next(8, stats, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 5u);
  std::vector<std::u16string> names;
  for (ULONG i = 0; i < fetched; ++i) {
    names.emplace_back(stats[i].pwcsName);
    CoTaskMemFree(stats[i].pwcsName);
  }
  // Shorter names sort first and equal lengths compare without case, so bbb comes after dd.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b", u"CC", u"dd", u"bbb"}));
  EXPECT_EQ(stats[3].type, DWORD(STGTY_STORAGE));
  EXPECT_EQ(stats[4].cbSize.QuadPart, 3u);

  ASSERT_EQ(elements->Reset(), S_OK);
  // Passes a, b and CC, so the next element is dd.
  ASSERT_EQ(elements->Skip(3), S_OK);
  IEnumSTATSTG* clone = nullptr;
  // The clone takes over the current place, and reading from it does not move the original.
  ASSERT_EQ(elements->Clone(&clone), S_OK);
  // The count may be null when a single element is asked for.
  ASSERT_EQ(clone->Next(1, stats, nullptr), S_OK);
  EXPECT_EQ(std::u16string(stats[0].pwcsName), u"dd");
  CoTaskMemFree(stats[0].pwcsName);
  // Two elements are left and five are to be skipped, so the call stops at the end and says so.
  EXPECT_EQ(elements->Skip(5), S_FALSE);
  EXPECT_EQ(elements->Next(1, stats, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  clone->Release();
  elements->Release();
  root->Release();
}

TEST_F(StorageTest, DestroyRemovesWholeStoragesAndKillsOpenObjects) {
  IStorage* root = Create("destroy.dat");
  IStorage* layer = nullptr;
  ASSERT_EQ(root->CreateStorage(u"Layer", kStreamCreate, 0, 0, &layer), S_OK);
  IStorage* inner = nullptr;
  ASSERT_EQ(layer->CreateStorage(u"Inner", kStreamCreate, 0, 0, &inner), S_OK);
  IStream* stream = nullptr;
  // Storages two levels deep and a stream within them are all held open, so the removal has to
  // reach each of them.
  ASSERT_EQ(inner->CreateStream(u"Deep", kStreamCreate, 0, 0, &stream), S_OK);
  ASSERT_EQ(WriteStream(root, u"Keep", Pattern(5, 1)), S_OK);
  // The name is given in another case than at creation and must still match.
  ASSERT_EQ(root->DestroyElement(u"layer"), S_OK);
  EXPECT_EQ(stream->Write("x", 1, nullptr), STG_E_REVERTED);
  IStream* more = nullptr;
  EXPECT_EQ(inner->CreateStream(u"More", kStreamCreate, 0, 0, &more), STG_E_REVERTED);
  EXPECT_EQ(more, nullptr);
  // Objects whose element is gone still hold references and are released as usual.
  stream->Release();
  inner->Release();
  layer->Release();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // The manifest has just the root with its null class id and the kept stream; nothing below the
  // destroyed storage is left.
  EXPECT_EQ(OwnManifest(root), (std::vector<std::string>{"storage / 00000000-0000-0000-0000-000000000000",
                                                         "stream Keep 5 " + Sha256Hex(Pattern(5, 1))}));
  root->Release();
}

TEST_F(StorageTest, RenameElement) {
  IStorage* root = Create("rename.dat");
  ASSERT_EQ(WriteStream(root, u"Old", Pattern(5, 1)), S_OK);
  ASSERT_EQ(WriteStream(root, u"Other", Pattern(5, 2)), S_OK);
  // The new name belongs to another element apart from its case, so the rename is refused and
  // neither stream changes.
  EXPECT_EQ(root->RenameElement(u"old", u"OTHER"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root->RenameElement(u"missing", u"x"), STG_E_FILENOTFOUND);
  EXPECT_EQ(root->RenameElement(u"Old", u"a/b"), STG_E_INVALIDNAME);
  ASSERT_EQ(root->RenameElement(u"old", u"New"), S_OK);
  ASSERT_EQ(root->RenameElement(u"new", u"NEW"), S_OK);  // a change of case only
  HRESULT hr = S_OK;
  ReadStream(root, u"Old", &hr);
  EXPECT_EQ(hr, STG_E_FILENOTFOUND);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root->Release();
  // The final spelling is the one on disk, and the contents went with the name.
  EXPECT_EQ(OnDisk("rename.dat"), (std::map<std::string, Bytes>{{"NEW", Pattern(5, 1)}, {"Other", Pattern(5, 2)}}));
}

TEST_F(StorageTest, CopyToSavesAWholeStorageElsewhere) {
  constexpr CLSID kClass = MakeGuid("00B329B8-0000-4000-8000-000000000001");
  IStorage* source = Create("source.gmx");
  ASSERT_EQ(source->SetClass(kClass), S_OK);
  // 7000 bytes lie above and the 70 of the next stream below the 4096-byte limit under which the
  // compound file format keeps streams in its mini stream.
  ASSERT_EQ(WriteStream(source, u"Globe", Pattern(7000, 1)), S_OK);
  ASSERT_EQ(WriteStream(source, u"Small", Pattern(70, 2)), S_OK);
  IStorage* sub = nullptr;
  ASSERT_EQ(source->CreateStorage(u"Scene", kStreamCreate, 0, 0, &sub), S_OK);
  ASSERT_EQ(sub->SetClass(kClass), S_OK);
  ASSERT_EQ(WriteStream(sub, u"View", Pattern(40, 3)), S_OK);
  sub->Release();

  // Save as: into a new file.
  IStorage* target = Create("target.gmx");
  ASSERT_EQ(source->CopyTo(0, nullptr, nullptr, target), S_OK);
  ASSERT_EQ(target->Commit(STGC_DEFAULT), S_OK);
  // Equal manifests cover names, class ids, sizes and content hashes at every level.
  EXPECT_EQ(OwnManifest(target), OwnManifest(source));
  target->Release();

  // Into an existing storage: same-named streams replaced, the rest kept;
  // leaving out streams or named elements.
  target = Create("merge.gmx");
  ASSERT_EQ(WriteStream(target, u"Globe", Pattern(1, 9)), S_OK);
  ASSERT_EQ(target->CreateStorage(u"Scene", kStreamCreate, 0, 0, &sub), S_OK);
  // Has no counterpart in the source, so it shows whether the two storages of the same name are
  // merged or replaced.
  ASSERT_EQ(WriteStream(sub, u"Extra", Pattern(2, 9)), S_OK);
  sub->Release();
  ASSERT_EQ(source->CopyTo(0, nullptr, nullptr, target), S_OK);
  EXPECT_EQ(ReadStream(target, u"Globe"), Pattern(7000, 1));
  ASSERT_EQ(target->OpenStorage(u"Scene", nullptr, kStreamRead, nullptr, 0, &sub), S_OK);
  EXPECT_EQ(ReadStream(sub, u"Extra"), Pattern(2, 9));
  EXPECT_EQ(ReadStream(sub, u"View"), Pattern(40, 3));
  sub->Release();
  target->Release();

  target = Create("partial.gmx");
  // Leaves out the streams directly in the source but not those inside its storages: Scene/View
  // arrives with this first copy, since the second one skips that storage.
  const IID noStreams[] = {IID_IStream};
  OLECHAR scene[] = u"scene";
  // A list of names ended by null; the lower-case spelling matches Scene because names compare
  // without case.
  OLECHAR* exclude[] = {scene, nullptr};
  ASSERT_EQ(source->CopyTo(1, noStreams, nullptr, target), S_OK);
  ASSERT_EQ(source->CopyTo(0, nullptr, exclude, target), S_OK);
  // Both partial copies together give the complete source: storage and class ids from the first,
  // the two top-level streams from the second.
  EXPECT_EQ(OwnManifest(target), (std::vector<std::string>{
                                     "storage / " + ClassText(kClass),
                                     "storage Scene " + ClassText(kClass),
                                     "stream Globe 7000 " + Sha256Hex(Pattern(7000, 1)),
                                     "stream Scene/View 40 " + Sha256Hex(Pattern(40, 3)),
                                     "stream Small 70 " + Sha256Hex(Pattern(70, 2)),
                                 }));
  target->Release();

  // Never into itself.
  ASSERT_EQ(source->OpenStorage(u"Scene", nullptr, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, nullptr, 0, &sub), S_OK);
  // The destination lies inside the source, so the copy would have to take in what it is writing.
  EXPECT_EQ(source->CopyTo(0, nullptr, nullptr, sub), STG_E_ACCESSDENIED);
  // The same rule for a single element: Scene cannot be moved to a place within itself.
  EXPECT_EQ(source->MoveElementTo(u"Scene", sub, u"Again", STGMOVE_MOVE), STG_E_ACCESSDENIED);
  // Moving and copying single elements.
  ASSERT_EQ(source->MoveElementTo(u"Small", sub, u"Moved", STGMOVE_MOVE), S_OK);
  // STGMOVE_COPY leaves the original where it is, as the later read from the source confirms,
  // while STGMOVE_MOVE above removes it.
  ASSERT_EQ(source->MoveElementTo(u"Globe", sub, u"Copied", STGMOVE_COPY), S_OK);
  EXPECT_EQ(ReadStream(sub, u"Moved"), Pattern(70, 2));
  EXPECT_EQ(ReadStream(sub, u"Copied"), Pattern(7000, 1));
  EXPECT_EQ(ReadStream(source, u"Globe"), Pattern(7000, 1));
  HRESULT hr = S_OK;
  ReadStream(source, u"Small", &hr);
  EXPECT_EQ(hr, STG_E_FILENOTFOUND);
  sub->Release();
  source->Release();
}

// ---------------------------------------------------------------- streams

TEST_F(StorageTest, StreamPositionsSizesAndCopies) {
  IStorage* root = Create("stream.dat");
  IStream* stream = nullptr;
  ASSERT_EQ(root->CreateStream(u"s", kStreamCreate, 0, 0, &stream), S_OK);
  ASSERT_EQ(stream->Write("hello", 5, nullptr), S_OK);
  // Passes the result through unchecked, because two of the calls below expect a refusal.
  auto seek = [&](LONGLONG move, DWORD origin, ULARGE_INTEGER* at = nullptr) {
    LARGE_INTEGER li{};
    li.QuadPart = move;
    return stream->Seek(li, origin, at);
  };
  ULARGE_INTEGER at{};
  // 5 - 2 = 3, and one step on makes 4; the move by -5 that follows would end at -1 and is
  // refused.
  ASSERT_EQ(seek(-2, STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 3u);
  ASSERT_EQ(seek(1, STREAM_SEEK_CUR, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 4u);
  EXPECT_EQ(seek(-5, STREAM_SEEK_CUR), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(seek(0, 7), STG_E_INVALIDFUNCTION);
  // Writing past the end fills the gap with zeros.
  ASSERT_EQ(seek(8, STREAM_SEEK_SET), S_OK);
  // One byte at offset 8 makes the size 9 and leaves offsets 5 to 7 as the gap.
  ASSERT_EQ(stream->Write("!", 1, nullptr), S_OK);
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 9u);
  char buffer[16] = {};
  ULONG got = 0;
  ASSERT_EQ(seek(0, STREAM_SEEK_SET), S_OK);
  ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &got), S_OK);
  ASSERT_EQ(got, 9u);
  // Compared by length, since the zeros in the middle would end a comparison of C strings.
  EXPECT_EQ(std::memcmp(buffer, "hello\0\0\0!", 9), 0);
  ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &got), S_OK);
  EXPECT_EQ(got, 0u) << "reading at the end";

  ULARGE_INTEGER size{};
  size.QuadPart = 3;
  // Cuts the stream to "hel", which the clone and the copies below work on.
  ASSERT_EQ(stream->SetSize(size), S_OK);
  IStream* clone = nullptr;
  ASSERT_EQ(seek(1, STREAM_SEEK_SET), S_OK);
  ASSERT_EQ(stream->Clone(&clone), S_OK);
  // Moving the original after the clone was made must not affect where the clone reads.
  ASSERT_EQ(seek(0, STREAM_SEEK_SET), S_OK);
  ASSERT_EQ(clone->Read(buffer, sizeof(buffer), &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), "el") << "a clone starts at the original's position and moves alone";

  IStream* target = nullptr;
  ASSERT_EQ(root->CreateStream(u"t", kStreamCreate, 0, 0, &target), S_OK);
  ULARGE_INTEGER cb{}, read{}, written{};
  cb.QuadPart = 2;
  // Copies "he" from position 0 and advances both streams, so the next copy finds one byte left
  // and appends it.
  ASSERT_EQ(stream->CopyTo(target, cb, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 2u);
  EXPECT_EQ(written.QuadPart, 2u);
  cb.QuadPart = 100;
  ASSERT_EQ(stream->CopyTo(target, cb, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 1u) << "up to the end";
  target->Release();
  clone->Release();
  stream->Release();
  // Both copies landed one after the other in the target.
  EXPECT_EQ(ReadStream(root, u"t"), (Bytes{'h', 'e', 'l'}));
  root->Release();
}

// ---------------------------------------------------------------- persistence

class Persisted final : public IPersistStream {
 public:
  static constexpr CLSID kClass = MakeGuid("01020304-0506-0708-090A-0B0C0D0E0F10");
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IPersistStream) {
      *ppv = static_cast<IPersistStream*>(this);
      // The pointer handed out counts as a new reference, which the receiver has to release.
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local variable because the member no longer exists once the object
    // has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetClassID(CLSID* clsid) override {
    *clsid = kClass;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_OK; }
  // Reads exactly five bytes, the length of the one state used here. A short read still returns
  // success, so the count must be checked as well.
  HRESULT Load(IStream* stream) override {
    char buffer[5];
    ULONG got = 0;
    if (FAILED(stream->Read(buffer, sizeof(buffer), &got)) || got != sizeof(buffer)) return E_FAIL;
    state.assign(buffer, got);
    return S_OK;
  }
  // Writes the bare characters with no length before them, so Load has to know the size. The flag
  // is recorded for the test to look at.
  HRESULT Save(IStream* stream, BOOL clearDirty) override {
    clearedDirty = clearDirty;
    return stream->Write(state.data(), static_cast<ULONG>(state.size()), nullptr);
  }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

  std::string state;
  BOOL clearedDirty = FALSE;

 private:
  // Private, so the object can be destroyed only through Release.
  ~Persisted() = default;
  // A new object already belongs to its creator, who owes one Release.
  ULONG refs_ = 1;
};

TEST_F(StorageTest, ClassIdsAndObjectsInStreams) {
  IStorage* root = Create("persist.dat");
  IStream* stream = nullptr;
  ASSERT_EQ(root->CreateStream(u"Object", kStreamCreate, 0, 0, &stream), S_OK);
  auto* object = new Persisted;
  object->state = "state";
  // Writes the 16-byte class id and then lets the object write its five bytes after it.
  ASSERT_EQ(OleSaveToStream(object, stream), S_OK);
  EXPECT_TRUE(object->clearedDirty);
  object->Release();
  // Without an object a null class id goes in at the current position, so the stream ends up 16 +
  // 5 + 16 = 37 bytes long.
  ASSERT_EQ(OleSaveToStream(nullptr, stream), S_FALSE);
  stream->Release();
  const Bytes saved = ReadStream(root, u"Object");
  // The first three fields of the id have their bytes reversed, while the last eight stand in the
  // order written.
  const Bytes expected = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                          0x0F, 0x10, 's',  't',  'a',  't',  'e',  0,    0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(saved, expected) << "little-endian class id, the state, then a null class id";

  ASSERT_EQ(root->OpenStream(u"Object", nullptr, kStreamRead, 0, &stream), S_OK);
  CLSID clsid{};
  ASSERT_EQ(ReadClassStm(stream, &clsid), S_OK);
  EXPECT_EQ(clsid, Persisted::kClass);
  LARGE_INTEGER nearEnd{};
  nearEnd.QuadPart = -4;
  // Four bytes are left, fewer than the 16 of a class id, so the read below must fail and not
  // return half an id.
  ASSERT_EQ(stream->Seek(nearEnd, STREAM_SEEK_END, nullptr), S_OK);
  EXPECT_EQ(ReadClassStm(stream, &clsid), STG_E_READFAULT);

  // Loading makes the object again by its class id.
  ASSERT_EQ(nimbrel::com::RegisterClassCreator(Persisted::kClass,
                                               [](IUnknown*, REFIID iid, void** ppv) {
                                                 // Starts with one reference and QueryInterface adds
                                                 // the caller's. The Release then drops the first,
                                                 // which also destroys the object if the interface
                                                 // was refused.
                                                 auto* made = new Persisted;
                                                 const HRESULT hr = made->QueryInterface(iid, ppv);
                                                 made->Release();
                                                 return hr;
                                               }),
            S_OK);
  LARGE_INTEGER start{};
  // The class id is read from the current position, so the stream has to go back to the start.
  ASSERT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
  IPersistStream* loaded = nullptr;
  ASSERT_EQ(OleLoadFromStream(stream, IID_IPersistStream, reinterpret_cast<void**>(&loaded)), S_OK);
  // The cast holds because the creator above makes nothing but Persisted objects.
  EXPECT_EQ(static_cast<Persisted*>(loaded)->state, "state");
  loaded->Release();
  // The first load stopped at offset 21, right where the null class id begins, and no class is
  // registered for that.
  EXPECT_EQ(OleLoadFromStream(stream, IID_IPersistStream, reinterpret_cast<void**>(&loaded)), REGDB_E_CLASSNOTREG)
      << "the empty slot";
  EXPECT_EQ(loaded, nullptr);
  // Undoes the registration made above, whose creator is meant for this test alone.
  nimbrel::com::UnregisterClassFactory(Persisted::kClass);
  stream->Release();

  // A storage keeps its class id as a property of its own, apart from the ids written into
  // streams.
  ASSERT_EQ(WriteClassStg(root, Persisted::kClass), S_OK);
  ASSERT_EQ(ReadClassStg(root, &clsid), S_OK);
  EXPECT_EQ(clsid, Persisted::kClass);
  root->Release();
}

}  // namespace
}  // namespace storage_test
