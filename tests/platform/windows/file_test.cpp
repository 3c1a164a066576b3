/*
 * Checks Windows file and module calls that run on Linux for what a Windows caller relies on:
 * results, last-error codes, both path separators, sharing and locks. Win spells a path of the
 * test's temporary folder with backslashes for the call under test, while folder_.Path with
 * ReadAll, WriteText and Exists looks at the same file by plain system means. Error codes are read
 * right after the call they belong to, before another call can change them. Tree adds a folder
 * tree with a link for walking and searching.
 */
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/Files.h"
#include "platform/windows/Module.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"
#include "system_test_folder.h"

namespace {

using nimbrel::win::ToSystemPath;
using nimbrel::win::Utf16ToUtf8;
using nimbrel::win::Utf8ToUtf16;
using nimbrel::win::testing::TempFolder;

// A missing file reads as an empty text, so Exists is needed where that difference matters.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary and closes at the end of the statement, so the text is in the file
// before the next call looks at it. Earlier content is replaced.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// lstat looks at a link itself, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class Files : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with an empty folder path.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  // The folder in the Windows spelling, with '\' separators.
  std::u16string Win(const std::string& relative = {}) const {
    // Separators are replaced after joining, so relative may use either kind.
    std::u16string p = folder_.WidePath(relative);
    std::replace(p.begin(), p.end(), u'/', u'\\');
    return p;
  }
  TempFolder folder_;
};

// Writes through each of three spellings and looks the file up through all of them. The text
// written is the spelling itself, so content left from the previous round cannot pass for the new
// one.
TEST_F(Files, BothSeparatorsNameTheSameFile) {
  EXPECT_EQ(ToSystemPath(u"a\\b/c\\d.txt"), "a/b/c/d.txt");
  EXPECT_EQ(ToSystemPath(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(ToSystemPath(u"\u00e9\\x"), "\xc3\xa9/x");

  // Makes both levels in one call; the files below need the folder to be there.
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, (Win() + u"\\a\\b").c_str(), nullptr), ERROR_SUCCESS);
  const std::u16string spellings[] = {Win() + u"\\a\\b\\f.txt", folder_.WidePath("a/b/f.txt"),
                                      folder_.WidePath() + u"\\a/b\\f.txt"};
  for (const auto& writer : spellings) {
    HANDLE h = CreateFileW(writer.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf16ToUtf8(writer);
    const std::string text = Utf16ToUtf8(writer);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(h);
    EXPECT_EQ(ReadAll(folder_.Path("a/b/f.txt")), text);
    for (const auto& reader : spellings) {
      EXPECT_EQ(GetFileAttributesW(reader.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      EXPECT_TRUE(nimbrel::win::FileExists(reader.c_str()));
    }
  }
  EXPECT_TRUE(nimbrel::win::FolderExists((Win() + u"\\a\\b\\").c_str()));
  EXPECT_FALSE(Exists(folder_.Path("a\\b")));  // no file with a '\' in its name was made
}

TEST_F(Files, CreatingFolders) {
  // The condition looks at the letter 'o', which is not zero, so the path is always that of "one".
  const std::u16string one = Win(u8"one"[0] ? "one" : "");
  EXPECT_TRUE(CreateDirectoryW(one.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(one.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // A missing parent is told apart from a folder that already exists, and just one level is made
  // at a time.
  EXPECT_FALSE(CreateDirectoryW((Win() + u"\\missing\\two").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // The _wmkdir calls report through errno, not the last error. It is cleared so that an old value
  // cannot satisfy the checks.
  errno = 0;
  EXPECT_EQ(_wmkdir((Win() + u"\\m").c_str()), 0);
  EXPECT_EQ(_wmkdir((Win() + u"\\m").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(_wmkdir((Win() + u"\\no\\such").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  // The separator at the end must not count as one more, nameless level.
  const std::u16string deep = Win() + u"\\x\\y\\z\\";
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_SUCCESS);
  // This call returns its error code directly. An existing folder is an error here but a success
  // for CreateDirectoryTree below.
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(nimbrel::win::CreateDirectoryTree((Win() + u"/x/y/w/v").c_str()));
  EXPECT_TRUE(nimbrel::win::CreateDirectoryTree(deep.c_str()));  // existing is success
  EXPECT_TRUE(Exists(folder_.Path("x/y/w/v")));
  WriteText(folder_.Path("file"), "f");
  // A plain file in the middle of the path cannot become a folder, so the tree call has to fail.
  EXPECT_FALSE(nimbrel::win::CreateDirectoryTree((Win() + u"\\file\\sub").c_str()));
}

TEST_F(Files, AttributesAndExistence) {
  WriteText(folder_.Path("plain"), "x");
  WriteText(folder_.Path("locked"), "x");
  // Without any write permission the file must show up as read-only.
  chmod(folder_.Path("locked").c_str(), 0444);
  mkdir(folder_.Path("dir").c_str(), 0777);
  EXPECT_EQ(GetFileAttributesW(Win("plain").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(GetFileAttributesW(Win("locked").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(GetFileAttributesW(Win("dir").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(Win("none").c_str()), INVALID_FILE_ATTRIBUTES);
  // Two kinds of absence: a missing name in an existing folder gives FILE_NOT_FOUND, a missing
  // folder on the way gives PATH_NOT_FOUND. Callers can tell from this whether a folder has to be
  // made first.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(Win("nodir/none").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Setting NORMAL takes the read-only mark away again, as the next line confirms.
  EXPECT_TRUE(SetFileAttributesW(Win("locked").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(GetFileAttributesW(Win("locked").c_str()) & FILE_ATTRIBUTE_READONLY);
  // PathFileExistsW accepts files and folders alike, while FileExists and FolderExists each accept
  // just their own kind.
  EXPECT_TRUE(PathFileExistsW(Win("dir").c_str()));
  EXPECT_TRUE(PathFileExistsW(Win("plain").c_str()));
  EXPECT_FALSE(PathFileExistsW(Win("none").c_str()));
  EXPECT_FALSE(nimbrel::win::FileExists(Win("dir").c_str()));
  EXPECT_FALSE(nimbrel::win::FolderExists(Win("plain").c_str()));
}

// Goes from refused calls to successful ones on the same few files. Each refusal must leave its
// files as they were, because later steps use them again.
TEST_F(Files, DeletingCopyingAndMoving) {
  mkdir(folder_.Path("full").c_str(), 0777);
  WriteText(folder_.Path("full/f"), "content");
  // A folder with content is not removed, and the two delete calls do not stand in for each other:
  // a file given as a folder and a folder given as a file fail with different codes.
  EXPECT_FALSE(RemoveDirectoryW(Win("full").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(RemoveDirectoryW(Win("full\\f").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(DeleteFileW(Win("full").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileW(Win("full\\none").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  WriteText(folder_.Path("other"), "other");
  // With TRUE an existing target stops the copy and keeps its content; with FALSE, below, it is
  // overwritten.
  EXPECT_FALSE(CopyFileW(Win("full\\f").c_str(), Win("other").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadAll(folder_.Path("other")), "other");
  EXPECT_TRUE(CopyFileW(Win("full\\f").c_str(), Win("other").c_str(), FALSE));
  EXPECT_EQ(ReadAll(folder_.Path("other")), "content");
  EXPECT_TRUE(CopyFileW(Win("full\\f").c_str(), Win("copy").c_str(), TRUE));
  EXPECT_EQ(ReadAll(folder_.Path("copy")), "content");
  EXPECT_FALSE(CopyFileW(Win("none").c_str(), Win("copy2").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  WriteText(folder_.Path("a"), "A");
  WriteText(folder_.Path("b"), "B");
  // MoveFileW does not replace a target, and neither does MoveFileExW without the flag. Both must
  // leave "a" in place, since the third attempt moves it.
  EXPECT_FALSE(MoveFileW(Win("a").c_str(), Win("b").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(MoveFileExW(Win("a").c_str(), Win("b").c_str(), 0));
  EXPECT_TRUE(MoveFileExW(Win("a").c_str(), Win("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadAll(folder_.Path("b")), "A");
  EXPECT_FALSE(Exists(folder_.Path("a")));
  EXPECT_TRUE(MoveFileW(Win("b").c_str(), Win("full\\moved").c_str()));
  EXPECT_EQ(ReadAll(folder_.Path("full/moved")), "A");
  EXPECT_FALSE(MoveFileExW(Win("copy").c_str(), Win("full").c_str(), MOVEFILE_REPLACE_EXISTING));  // never a folder

  // The folder has to be emptied first; its removal then succeeds where it failed at the start.
  EXPECT_TRUE(DeleteFileW(Win("full\\f").c_str()));
  EXPECT_TRUE(DeleteFileW(Win("full\\moved").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(Win("full").c_str()));
  EXPECT_FALSE(Exists(folder_.Path("full")));
}

TEST_F(Files, TempPathComesFromTmpdir) {
  const char* saved = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv gave.
  const std::string keep = saved ? saved : "";
  setenv("TMPDIR", "/some/where", 1);
  char16_t buffer[MAX_PATH];
  // "/some/where" has 11 characters and gains a closing slash, which makes 12. The NUL is not
  // counted on success.
  EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 12u);
  EXPECT_EQ(std::u16string(buffer), u"/some/where/");
  // Twelve places leave no room for the NUL, so the result is 12 + 1.
  EXPECT_EQ(GetTempPathW(12, buffer), 13u);  // too small: the size needed with the NUL
  unsetenv("TMPDIR");
  // Without TMPDIR the fallback is "/tmp/", 5 characters.
  EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), 5u);
  EXPECT_EQ(std::u16string(buffer), u"/tmp/");
  // Restored only if it was set before; otherwise the variable stays unset, as it was found.
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

// Four threads ask for 100 names each in a folder where many likely names are taken. Every result
// must be new, and its file must exist and be empty.
TEST_F(Files, TempFileNamesAreUniqueAndNeverReuseAFile) {
  // Files that already exist under names the generator may pick stay untouched.
  std::set<std::string> existing;
  // Takes the 2048 names from CAC1.tmp to CAC800.tmp; the numbers are written in upper-case hex
  // without leading zeros.
  for (unsigned n = 1; n <= 0x800; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "CAC%X.tmp", n);
    WriteText(folder_.Path(name), "taken");
    existing.insert(folder_.Path(name));
  }
  std::mutex lock;
  std::set<std::string> made;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        char16_t out[MAX_PATH];
        // The number 0 asks the call to choose one and to create the file. Only the first three
        // letters of "CACHE" go into the name, which the expected "CAC" plus hex number spells
        // out.
        const UINT number = GetTempFileNameW(Win().c_str(), u"CACHE", 0, out);
        ASSERT_NE(number, 0u);
        const std::string path = ToSystemPath(out);
        char expected[32];
        std::snprintf(expected, sizeof expected, "CAC%X.tmp", number);
        EXPECT_EQ(path, folder_.Path(expected));
        // Guards made, which all threads share. The call itself stays outside the lock, so the
        // threads really compete for names.
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(made.insert(path).second) << path;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.size(), 400u);
  for (const auto& path : made) {
    // Without this check an overwritten old file would look like a fresh one.
    EXPECT_EQ(existing.count(path), 0u) << path;
    EXPECT_EQ(ReadAll(path), "");  // created, empty
  }
  for (const auto& path : existing) EXPECT_EQ(ReadAll(path), "taken");

  char16_t out[MAX_PATH];
  // A number other than 0 is used as it is and returned.
  EXPECT_EQ(GetTempFileNameW(Win().c_str(), u"", 0x1234, out), 0x1234u);  // only names the file
  EXPECT_EQ(ToSystemPath(out), folder_.Path("1234.tmp"));
  EXPECT_FALSE(Exists(folder_.Path("1234.tmp")));
  // 0 reports failure, here because the folder does not exist.
  EXPECT_EQ(GetTempFileNameW((Win() + u"\\missing").c_str(), u"x", 0, out), 0u);
}

// Extends the folder with nested files, mixed letter case and a link to a folder outside the root,
// which walking and deleting must not enter.
class Tree : public Files {
 protected:
  void SetUp() override {
    // Runs first, because it checks the temporary folder in which everything below is made.
    Files::SetUp();
    // root/{a.txt, B.TXT, c.dat, sub/{d.txt, deeper/e.txt}, link -> outside}, outside/secret.txt
    for (const char* d : {"root", "root/sub", "root/sub/deeper", "outside"}) mkdir(folder_.Path(d).c_str(), 0777);
    // The content of each file is its own relative path, so a later read shows which file it is,
    // and "root/a.txt" is known to be 10 bytes long.
    for (const char* f : {"root/a.txt", "root/B.TXT", "root/c.dat", "root/sub/d.txt", "root/sub/deeper/e.txt",
                          "outside/secret.txt"})
      WriteText(folder_.Path(f), f);
    ASSERT_EQ(symlink(folder_.Path("outside").c_str(), folder_.Path("root/link").c_str()), 0);
  }
};

TEST_F(Tree, WalkSkipsDotsAndDoesNotFollowLinks) {
  std::vector<std::string> seen;
  std::vector<std::string> links;
  ASSERT_TRUE(nimbrel::win::WalkFolder(Win("root").c_str(), [&](const nimbrel::win::FolderEntry& e) {
    // Drops the temporary folder and the separator after it, leaving paths such as "root/a.txt".
    seen.push_back(ToSystemPath(e.path).substr(folder_.path().size() + 1));
    if (e.isLink) links.push_back(Utf16ToUtf8(e.name));
    EXPECT_NE(e.name, u".");
    EXPECT_NE(e.name, u"..");
    // A link to a folder is reported as a link and not as a folder, so code that descends into
    // folders does not follow it.
    EXPECT_FALSE(e.isLink && e.isFolder);
    return nimbrel::win::WalkAction::kContinue;
  }));
  // A folder has no fixed order on disk. Sorted by bytes, the upper-case B comes before the a.
  std::sort(seen.begin(), seen.end());
  // outside/secret.txt is absent, which shows that the link was listed but not entered.
  EXPECT_EQ(seen, (std::vector<std::string>{"root/B.TXT", "root/a.txt", "root/c.dat", "root/link", "root/sub",
                                            "root/sub/d.txt", "root/sub/deeper", "root/sub/deeper/e.txt"}));
  EXPECT_EQ(links, std::vector<std::string>{"link"});

  // Folders after their contents, for deleting.
  std::vector<std::string> order;
  nimbrel::win::WalkOptions options;
  options.foldersAfterContents = true;
  nimbrel::win::WalkFolder(
      Win("root").c_str(),
      [&](const nimbrel::win::FolderEntry& e) {
        order.push_back(Utf16ToUtf8(e.name));
        return nimbrel::win::WalkAction::kContinue;
      },
      options);
  // Gives the position in the walk. A missing name gives the length of the list, so it would count
  // as later than everything else.
  auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("e.txt"), at("deeper"));
  EXPECT_LT(at("deeper"), at("sub"));

  // Skipping a folder and stopping.
  int count = 0;
  EXPECT_TRUE(nimbrel::win::WalkFolder(Win("root").c_str(), [&](const nimbrel::win::FolderEntry& e) {
    ++count;
    return e.isFolder ? nimbrel::win::WalkAction::kSkipFolder : nimbrel::win::WalkAction::kContinue;
  }));
  // Five entries lie directly in root: three files, the link and sub. Skipping sub hides the three
  // below it.
  EXPECT_EQ(count, 5);
  count = 0;
  // A walk stopped by its callback returns false, and so does one whose folder is missing; the
  // return value alone does not tell them apart.
  EXPECT_FALSE(nimbrel::win::WalkFolder(Win("root").c_str(), [&](const nimbrel::win::FolderEntry&) {
    ++count;
    return nimbrel::win::WalkAction::kStop;
  }));
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(nimbrel::win::WalkFolder(Win("missing").c_str(),
                                        [](const nimbrel::win::FolderEntry&) { return nimbrel::win::WalkAction::kContinue; }));

  // Removes the link itself. Following it would have deleted the file that the last check reads.
  EXPECT_TRUE(nimbrel::win::DeleteFolderTree(Win("root").c_str()));
  EXPECT_FALSE(Exists(folder_.Path("root")));
  EXPECT_EQ(ReadAll(folder_.Path("outside/secret.txt")), "outside/secret.txt");  // the link's target stays
}

// Collects the names that match a pattern, in the order the search gives them. A failed start
// returns an empty list and, if asked, the error; after a search that began, the end must be
// reported as NO_MORE_FILES.
std::vector<std::string> FindAll(const std::u16string& pattern, DWORD* firstError = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    // Fetched before anything else can change the last error.
    if (firstError) *firstError = GetLastError();
    return names;
  }
  // FindFirstFileW has already filled data with the first match, so the name is taken before
  // asking for the next.
  do names.push_back(Utf16ToUtf8(data.cFileName));
  while (FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(h));
  return names;
}

TEST_F(Tree, FindMatchesWildcardsWithoutCase) {
  using V = std::vector<std::string>;
  // The lists are compared in order: the dot entries first, then names sorted without regard to
  // case, so B.TXT stands between a.txt and c.dat.
  EXPECT_EQ(FindAll(Win("root\\*")), (V{".", "..", "a.txt", "B.TXT", "c.dat", "link", "sub"}));
  // "*.*" also matches names without a dot, such as link and sub.
  EXPECT_EQ(FindAll(Win("root\\*.*")), (V{".", "..", "a.txt", "B.TXT", "c.dat", "link", "sub"}));
  EXPECT_EQ(FindAll(Win("root\\*.txt")), (V{"a.txt", "B.TXT"}));
  EXPECT_EQ(FindAll(folder_.WidePath("root/?.TXT")), (V{"a.txt", "B.TXT"}));
  EXPECT_EQ(FindAll(Win("root\\s*")), (V{"sub"}));
  // A pattern without wildcards finds the name in any case and returns it as spelled on disk.
  EXPECT_EQ(FindAll(Win("root\\C.DAT")), (V{"c.dat"}));
  DWORD error = 0;
  // An existing folder without a match and a missing folder give different errors.
  EXPECT_TRUE(FindAll(Win("root\\*.none"), &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(FindAll(Win("nowhere\\*"), &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(Win("root\\link").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The search describes the link, not its target, yet marks it as a folder because the target is
  // one.
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  FindClose(h);
  h = FindFirstFileW(Win("root\\a.txt").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 10u);
  EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  FindClose(h);
  // The handle was closed one line above, so a second close must be refused.
  EXPECT_FALSE(FindClose(h));
}

// Tries the five ways of opening with the file present and absent. The last error is checked after
// successes too: OPEN_ALWAYS and CREATE_ALWAYS use it to say whether the file was there before.
TEST_F(Files, CreateFileDispositions) {
  const std::u16string path = Win("f.bin");
  struct Step {
    DWORD disposition;
    bool succeeds;
    DWORD error;         // last error after the call
    const char* before;  // content written first (null: the file is removed first)
    const char* after;   // content after opening (before writing)
  };
  const Step steps[] = {
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr, nullptr},
      {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr, nullptr},
      {CREATE_NEW, true, ERROR_SUCCESS, nullptr, ""},
      {CREATE_NEW, false, ERROR_FILE_EXISTS, "old", "old"},
      {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old", "old"},
      {OPEN_ALWAYS, true, ERROR_SUCCESS, nullptr, ""},
      {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, "old", ""},
      {CREATE_ALWAYS, true, ERROR_SUCCESS, nullptr, ""},
      {TRUNCATE_EXISTING, true, ERROR_SUCCESS, "old", ""},
      {OPEN_EXISTING, true, ERROR_SUCCESS, "old", "old"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "disposition " << s.disposition << " before " << (s.before ? s.before : "-"));
    // Sets up the starting state anew for each row, so the rows do not depend on one another.
    if (s.before) WriteText(folder_.Path("f.bin"), s.before);
    else unlink(folder_.Path("f.bin").c_str());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, s.disposition, 0, nullptr);
    EXPECT_EQ(GetLastError(), s.error);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, s.succeeds);
    if (h == INVALID_HANDLE_VALUE) continue;
    // Read while the handle is still open with share mode 0: a plain stream does not take part in
    // the sharing rules, so it can look in.
    EXPECT_EQ(ReadAll(folder_.Path("f.bin")), s.after);
    CloseHandle(h);
  }
  // OPEN_ALWAYS creates a missing file but not a missing folder.
  EXPECT_EQ(CreateFileW(Win("nodir\\f").c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFileW(Win().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // a folder
}

// Uses one handle throughout, so each step starts from the position the previous one left.
TEST_F(Files, ReadWriteSeekAndSize) {
  HANDLE h = CreateFileW(Win("data").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &done, nullptr));
  EXPECT_EQ(done, 10u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  LARGE_INTEGER to{}, now{};
  to.QuadPart = 4;
  // From offset 4, three bytes read "456" and leave the position at 7.
  ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_BEGIN));
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(h, buffer, 3, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "456");
  to.QuadPart = -2;
  // Two back from the end of 10 bytes is 8.
  ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_END));
  EXPECT_EQ(now.QuadPart, 8);
  ASSERT_TRUE(ReadFile(h, buffer, 16, &done, nullptr));  // a short read at the end succeeds
  EXPECT_EQ(std::string(buffer, done), "89");
  // At the end of the file a read succeeds with 0 bytes; callers notice the end by the count, not
  // by a failure.
  ASSERT_TRUE(ReadFile(h, buffer, 16, &done, nullptr));
  EXPECT_EQ(done, 0u);
  to.QuadPart = -100;
  // The position is 10, so this would lead to -90. A target before the start of the file is
  // refused.
  EXPECT_FALSE(SetFilePointerEx(h, to, &now, FILE_CURRENT));
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  // Cuts the file at the current position, 5, and leaves "01234".
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  EXPECT_TRUE(FlushFileBuffers(h));
  OVERLAPPED at{};
  // The offset given here is used instead of the handle's position, which stands at the end: bytes
  // 1 and 2 are "12".
  at.u.s.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buffer, 2, &done, &at));
  EXPECT_EQ(std::string(buffer, done), "12");
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadAll(folder_.Path("data")), "01234");
  // A closed handle must be recognised as invalid and not used.
  EXPECT_FALSE(ReadFile(h, buffer, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The time ends in 1234567 ticks of 100 ns, or 0.1234567 seconds, so storage in whole microseconds
// would lose the final 7.
TEST_F(Files, FileTimesKeepTheirTicks) {
  HANDLE h = CreateFileW(Win("t").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME when = nimbrel::win::TicksToFileTime(132000000001234567ULL);  // 2019, odd 100-ns ticks
  // The null arguments leave the other two times alone.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
  FILETIME write{}, access{};
  ASSERT_TRUE(GetFileTime(h, nullptr, &access, &write));
  EXPECT_EQ(nimbrel::win::FileTimeToTicks(write), 132000000001234567ULL);
  CloseHandle(h);
  WIN32_FIND_DATAW data;
  h = FindFirstFileW(Win("t").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The search must deliver the same ticks as the open handle did.
  EXPECT_EQ(CompareFileTime(&data.ftLastWriteTime, &when), 0);
  FindClose(h);
}

// Lock files: an open handle keeps the file from being deleted, in this
// process and in others, and share mode 0 keeps out every other opener.
TEST_F(Files, OpenHandlesKeepLockFilesFromBeingDeleted) {
  const std::u16string lock = Win("lock");
  HANDLE a = CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  HANDLE b = CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  // Read after a successful open: OPEN_ALWAYS tells that the file was there already.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Share mode 0 asks to be the sole opener, which two open handles rule out.
  EXPECT_EQ(CreateFileW(lock.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(lock.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(a);
  // One handle is closed, but the other still protects the file; deletion works only once both are
  // gone.
  EXPECT_FALSE(DeleteFileW(lock.c_str()));
  CloseHandle(b);
  EXPECT_TRUE(DeleteFileW(lock.c_str()));
  EXPECT_FALSE(Exists(folder_.Path("lock")));

  // Another process holds it.
  int ready[2], release[2];
  // ready carries the child's report to the parent. release keeps the child waiting until the
  // parent closes its writing end.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must close its own copy of the writing end, or its read would never see the end of
    // the pipe.
    close(release[1]);
    HANDLE held = CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    const char ok = held != INVALID_HANDLE_VALUE ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    // Leaves without running the exit handlers inherited from the parent. The handle is not closed
    // by hand, so the end of the process has to free the lock.
    _exit(0);
  }
  char ok = 0;
  // Waits for the child's byte, so the file is surely held before the delete is tried.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_FALSE(DeleteFileW(lock.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE shared = CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_NE(shared, INVALID_HANDLE_VALUE);  // read sharing lets others open it too
  CloseHandle(shared);
  // The child's read now returns at end of file and the child exits.
  close(release[1]);
  int status = 0;
  // Deleting before the child is gone would race with its handle.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(DeleteFileW(lock.c_str()));
  for (int fd : {ready[0], ready[1], release[0]}) close(fd);
}

// Both handles belong to one process, where ordinary POSIX record locks would not conflict. Locks
// must nevertheless keep the handles apart. The file is empty, so ranges beyond its end can be
// locked as well.
TEST_F(Files, ByteRangeLocksArePerHandle) {
  const std::u16string path = Win("ranges");
  HANDLE a = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  HANDLE b = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  // Handle a takes bytes 0 to 9. Failing at once matters here: waiting for a lock held by the same
  // thread would never end.
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &at));
  EXPECT_FALSE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  EXPECT_FALSE(LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));  // shared is refused too
  OVERLAPPED beyond{};
  // Byte 10 is the first one free, so bytes 10 to 19 do not touch the range of a.
  beyond.u.s.Offset = 10;
  EXPECT_TRUE(LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &beyond));
  EXPECT_TRUE(UnlockFileEx(a, 0, 10, 0, &at));
  // Works now that a has given up the range, and it makes byte 5 unavailable to a in the next
  // line.
  EXPECT_TRUE(LockFile(b, 0, 0, 10, 0));
  EXPECT_FALSE(LockFile(a, 5, 0, 1, 0));
  CloseHandle(b);  // closing releases its locks
  EXPECT_TRUE(LockFile(a, 5, 0, 1, 0));
  CloseHandle(a);
}

// Compares the returned name with the program's path for buffers that are ample, exact, one short
// and tiny. A name that does not fit is cut, closed with a NUL, and reported by a result equal to
// the buffer size.
TEST(Module, FileNameTruncatesAsWindowsDoes) {
  char exe[4096];
  // readlink adds no NUL, so the text is built from n. More than 5 bytes are needed for the
  // smallest buffer below to be too small.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 5);
  const std::u16string expected = Utf8ToUtf16(std::string(exe, static_cast<size_t>(n)));
  const DWORD length = static_cast<DWORD>(expected.size());

  // The filler shows which places were written.
  std::vector<char16_t> buffer(length + 10, u'#');
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length + 10), length);
  EXPECT_EQ(std::u16string(buffer.data()), expected);
  // The size includes the NUL, so length + 1 is the smallest that fits.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length + 1), length);  // exactly fits
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  std::fill(buffer.begin(), buffer.end(), u'#');
  // The result equals that of the fitting call, so only the last error reveals the cut. One place
  // goes to the NUL, which leaves length - 1 characters.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), length), length);  // one short: truncated
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(buffer.data()), expected.substr(0, length - 1));
  EXPECT_EQ(buffer[length], u'#');  // nothing written past the size

  // Five places hold four characters and the NUL.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), 5), 5u);
  EXPECT_EQ(std::u16string(buffer.data()), expected.substr(0, 4));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Module, HandleFromAddressNamesTheContainingObject) {
  // A function of the test program itself names the program; one of the
  // stand-in library names the library.
  static const int anchor = 0;
  // The address of a static object lies in the program's own image; one on the stack would belong
  // to no module.
  HMODULE self = nimbrel::win::ModuleHandleFromAddress(&anchor);
  ASSERT_NE(self, nullptr);
  // A null module stands for the program, so both calls must name the same file.
  EXPECT_EQ(nimbrel::win::ModulePath(self), nimbrel::win::ModulePath(nullptr));
  HMODULE library = nimbrel::win::ModuleHandleFromAddress(reinterpret_cast<const void*>(&GetModuleFileNameW));
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(Utf16ToUtf8(nimbrel::win::ModulePath(library)),
            std::filesystem::canonical(NIMBREL_BINARY_DIR "/lib/libplatform_windows.so").string());
  // (a function no sanitizer replaces)
  HMODULE libc = nimbrel::win::ModuleHandleFromAddress(reinterpret_cast<const void*>(&gnu_get_libc_version));
  ASSERT_NE(libc, nullptr);
  const std::string libcPath = Utf16ToUtf8(nimbrel::win::ModulePath(libc));
  EXPECT_NE(libcPath.find("libc"), std::string::npos) << libcPath;
  EXPECT_EQ(libcPath[0], '/');
  // RTLD_NOLOAD gives a handle only if the library is already loaded, and still takes a reference,
  // which dlclose returns below.
  void* handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // ModulePath must accept a handle from dlopen just like one found from an address.
  const std::string byHandle = Utf16ToUtf8(nimbrel::win::ModulePath(reinterpret_cast<HMODULE>(handle)));
  EXPECT_NE(byHandle.find("libc"), std::string::npos) << byHandle;
  dlclose(handle);
}

}  // namespace
