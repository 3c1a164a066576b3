/*
 * Keeps a registry in three text files, one per hive, and serves the Reg calls from them. A call
 * resolves its HKEY to a hive and a path, then runs a lambda on the parsed key tree, either
 * through ReadHive (cached tree, no file lock) or through ModifyHive (fresh load under a file
 * lock, written back by rename). Parse and Serialize convert between the tree and the text. The
 * cache and the handle table live in one process-wide State behind a mutex that is not recursive,
 * so code holding it must not call another function that locks it.
 */
#include "platform/windows/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/windows/Environment.h"
#include "platform/windows/Handles.h"
#include "platform/windows/Time.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

using Bytes = std::vector<uint8_t>;

// Case-free comparison as the registry does it, for the letters the
// system's key and value names use (ASCII and Latin-1).
char16_t FoldChar(char16_t c) {
  // Lower case maps to upper case 32 below it, so 0xE9 becomes 0xC9. 0xF7 is left out because it
  // is the division sign, and its partner 0xD7 is the multiplication sign, not a letter. 0xFF
  // stays as it is, since its capital lies outside Latin-1.
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

// The data is kept as the raw bytes the caller gave, with no check against the type. An empty name
// marks the key's default value.
struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  Bytes data;
};

// A node of the hive tree, owning its subkeys. Names keep the spelling of their first creation,
// while lookups go through the folded form, so "Foo" and "FOO" are the same entry.
struct Key {
  std::u16string name;
  // In the order they were made (the enumeration order); change them only
  // through the members below, which keep the index by folded name.
  std::vector<Value> values;
  // Must hold exactly one entry per element of values, with the element's current position;
  // FindValue indexes the vector with it unchecked.
  std::unordered_map<std::u16string, size_t> valueIndex;  // folded name -> position in values
  // Sorted by folded name, which fixes the order of subkey enumeration and of the written file.
  // The unique_ptr keeps a Key at its address while siblings are added or removed.
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name

  Key* Child(std::u16string_view childName) const {
    auto it = subkeys.find(Fold(childName));
    return it == subkeys.end() ? nullptr : it->second.get();
  }
  // Returns the existing child or makes an empty one. `created` is set to true but not reset to
  // false, so one flag can collect the result over several levels; the caller has to start it at
  // false.
  Key& AddChild(const std::u16string& childName, bool* created) {
    auto& slot = subkeys[Fold(childName)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = childName;
      if (created) *created = true;
    }
    return *slot;
  }
  // The pointer goes stale once a value is added to or removed from this key, because both can
  // move the vector's elements.
  Value* FindValue(std::u16string_view valueName) {
    auto it = valueIndex.find(Fold(valueName));
    return it == valueIndex.end() ? nullptr : &values[it->second];
  }
  // Sets the value of that name, adding it after the others when new.
  void SetValue(std::u16string valueName, DWORD type, Bytes data) {
    if (Value* existing = FindValue(valueName)) {
      existing->type = type;
      existing->data = std::move(data);
      return;
    }
    // The index entry comes first: values.size() is still the position the new element will get,
    // and valueName has not been moved from yet.
    valueIndex.emplace(Fold(valueName), values.size());
    values.push_back(Value{std::move(valueName), type, std::move(data)});
  }
  bool RemoveValue(std::u16string_view valueName) {
    auto it = valueIndex.find(Fold(valueName));
    if (it == valueIndex.end()) return false;
    const size_t at = it->second;
    valueIndex.erase(it);
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
    // Erasing from the vector shifts the later elements down by one, so their positions must
    // follow. With a, b, c at 0, 1, 2, removing b leaves c at 1. This costs a pass over the whole
    // index.
    for (auto& [folded, position] : valueIndex)
      if (position > at) --position;
    return true;
  }
  void ClearValues() {
    values.clear();
    valueIndex.clear();
  }
};

using Path = std::vector<std::u16string>;

enum Hive { kClassesRoot = 0, kCurrentUser = 1, kLocalMachine = 2, kHiveCount = 3 };
// Indexed by Hive, so the order must match the enum. The names form the file names on disk;
// changing one leaves the existing hive file unread.
const char* const kHiveFile[kHiveCount] = {"HKCR", "HKCU", "HKLM"};

// A trailing or doubled '\' names no extra level.
Path SplitPath(const char16_t* text) {
  // "\A\\B\" gives {A, B}. Null or empty text gives an empty path, which the callers take to mean
  // the key itself.
  Path path;
  if (!text) return path;
  std::u16string part;
  for (const char16_t* p = text; *p; ++p) {
    if (*p == u'\\') {
      if (!part.empty()) path.push_back(std::move(part));
      // A moved-from string has an unspecified content, so it is cleared before the next part is
      // collected.
      part.clear();
    } else {
      part.push_back(*p);
    }
  }
  if (!part.empty()) path.push_back(std::move(part));
  return path;
}

// Returns the root itself for an empty path, and null as soon as one level is missing. The result
// belongs to the tree and lasts only as long as that tree holds the key.
Key* Find(Key& root, const Path& path) {
  Key* k = &root;
  for (const auto& part : path) {
    k = k->Child(part);
    if (!k) return nullptr;
  }
  return k;
}

// ---- The text format ------------------------------------------------------

bool NeedsEscape(unsigned char b) { return b < 0x20 || b == 0x7F || b == '%' || b == '"' || b == ']'; }

// Escapes work on UTF-8 bytes: '%' becomes "%25" and a quotation mark "%22", so a name can neither
// end its quoted field early nor break the line. Bytes from 0x80 up pass unescaped, which keeps
// other scripts readable in the file. The loop variable is unsigned so that b >> 4 stays within
// the digit table.
void AppendEscaped(std::string& out, std::u16string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : Utf16ToUtf8(text)) {
    if (NeedsEscape(b)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::u16string Unescape(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs both digits inside the text; "%4" at the end or "%zz" is kept literally.
    // "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Converted only after the whole text is unescaped, because an escape yields a single byte,
  // which may be just part of a UTF-8 sequence.
  return Utf8ToUtf16(bytes);
}

// Writes a key, its values and then its subkeys, depth first. `path` is one shared buffer that
// must be the same on return as on entry.
void SerializeKey(std::string& out, const Key& key, std::u16string& path, bool isRoot) {
  // A key without values still gets its heading, otherwise empty keys would vanish on the next
  // load. The root can go without one because Parse starts there.
  if (!isRoot || !key.values.empty()) {
    out.push_back('[');
    AppendEscaped(out, path);
    out += "]\n";
  }
  static const char kHex[] = "0123456789abcdef";
  for (const auto& v : key.values) {
    if (v.name.empty()) {
      out.push_back('@');
    } else {
      out.push_back('"');
      AppendEscaped(out, v.name);
      out.push_back('"');
    }
    out.push_back('=');
    // The type is written in decimal and the data as hex pairs, so a REG_DWORD of 1 named "n"
    // becomes "n"=4:01000000 with the name in quotation marks.
    out += std::to_string(v.type);
    out.push_back(':');
    for (uint8_t b : v.data) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    out.push_back('\n');
  }
  for (const auto& [folded, child] : key.subkeys) {
    const size_t mark = path.size();
    if (!path.empty()) path.push_back(u'\\');
    path += child->name;
    SerializeKey(out, *child, path, false);
    // Drops the child's part and the separator before it, so the next sibling starts from this
    // key's path again.
    path.resize(mark);
  }
}

std::string Serialize(const Key& root) {
  std::string out =
      "# nimbrel registry hive, format 1: [key path], then \"name\"=type:hex bytes (@ = default value)\n";
  std::u16string path;
  SerializeKey(out, root, path, true);
  return out;
}

// Lines that do not parse are skipped, so a damaged file loses only them.
void Parse(std::string_view text, Key& root) {
  Key* current = &root;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') continue;
      const std::u16string pathText = Unescape(line.substr(1, line.size() - 2));
      current = &root;
      // The missing levels are created on the way, so a heading for A\B brings A into being even
      // when the file has no heading for A itself.
      for (const auto& part : SplitPath(pathText.c_str())) current = &current->AddChild(part, nullptr);
      continue;
    }
    std::u16string name;
    size_t rest;
    if (line[0] == '@') {
      rest = 1;
    } else if (line[0] == '"') {
      // The first quotation mark after the opening one ends the name; this relies on AppendEscaped
      // having escaped those inside the name.
      const size_t close = line.find('"', 1);
      if (close == std::string_view::npos) continue;
      name = Unescape(line.substr(1, close - 1));
      rest = close + 1;
    } else {
      continue;
    }
    if (rest >= line.size() || line[rest] != '=') continue;
    const size_t colon = line.find(':', rest + 1);
    if (colon == std::string_view::npos) continue;
    DWORD type = 0;
    // At least one digit must stand between '=' and ':', so "@=:00" is skipped. Empty data after
    // the colon is valid and gives a value of zero bytes.
    bool ok = colon > rest + 1;
    for (size_t i = rest + 1; i < colon && ok; ++i) {
      if (line[i] < '0' || line[i] > '9') ok = false;
      type = type * 10 + static_cast<DWORD>(line[i] - '0');
    }
    const std::string_view hex = line.substr(colon + 1);
    if (!ok || hex.size() % 2 != 0) continue;
    Bytes data;
    data.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size() && ok; i += 2) {
      const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) ok = false;
      data.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (!ok) continue;
    // Reached only when the whole line parsed, so a damaged line leaves no half-filled value. When
    // a name occurs twice under a key, the later line wins but keeps the earlier position.
    current->SetValue(std::move(name), type, std::move(data));
  }
}

// ---- Files, lock and cache -----------------------------------------------

std::string RegistryDir() {
  // The environment is read anew for each operation, so the folder may change while the process
  // runs; the cache is keyed by full file path and therefore does not mix folders. An empty
  // variable counts as unset.
  if (const char* dir = std::getenv("NIMBREL_REGISTRY_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/nimbrel/registry";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = getpwuid(getuid());
    home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.config/nimbrel/registry";
}

// Creates the levels from left to right: "/x/y" tries "/x", then "/x/y". New folders are open to
// the owner only.
bool MakeFolders(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st;
  // EEXIST is also reported when the name belongs to a plain file, so the final stat decides
  // whether the result really is a folder.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tells whether a file is still the one that was parsed. The inode catches replacement by rename,
// and the change time catches an edit after which the modification time was set back.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtim {};
  struct timespec ctim {};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtim = st.st_mtim;
  id.ctim = st.st_ctim;
  return id;
}

struct CachedHive {
  FileIdentity identity;
  std::shared_ptr<Key> root;
};

// An open handle's target. It holds a path and no Key pointer, because trees are replaced whenever
// a hive is reloaded. A handle to a deleted key therefore stays in the table, and its lookups give
// ERROR_KEY_DELETED unless the key is made again.
struct OpenKey {
  Hive hive;
  Path path;  // names as stored, from the hive root
  REGSAM access;
};

// The members below are used only with `lock` held, and the trees in the cache are covered by the
// same lock.
struct State {
  std::mutex lock;  // one registry operation at a time in this process
  std::map<std::string, CachedHive> cache;
  std::unordered_map<uint32_t, OpenKey> handles;
  uint32_t next = 0x10;
};

State& Registry() {
  static State* state = new State;  // lives past static destructors of callers
  return *state;
}

// The current contents of a hive file; a missing file is an empty hive.
// Sets `ok` false when the file exists but cannot be read.
std::shared_ptr<Key> LoadHive(State& s, const std::string& file, bool useCache, bool& ok, FILETIME* written) {
  ok = true;
  if (written) *written = FILETIME{0, 0};
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) ok = false;
    // Forgets the tree of a file that is gone or cannot be opened, so that old contents are not
    // served later.
    s.cache.erase(file);
    return std::make_shared<Key>();
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    ok = false;
    return std::make_shared<Key>();
  }
  // The file's modification time is the only time kept, so the keys of a hive share one last write
  // time.
  if (written) *written = TimespecToFileTime(st.st_mtim);
  // The identity is taken from the open descriptor, so it describes the very file read below, even
  // if another process renames a new one into place meanwhile.
  const FileIdentity identity = IdentityOf(st);
  if (useCache) {
    auto it = s.cache.find(file);
    if (it != s.cache.end() && it->second.identity == identity) {
      close(fd);
      return it->second.root;
    }
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  auto root = std::make_shared<Key>();
  // A partly read text is not parsed or cached; the caller sees `ok` false and must not use the
  // empty tree.
  if (!ok) return root;
  Parse(text, *root);
  // Stored even when the cache was bypassed. The returned tree is thus the cached one, and a
  // change made to it shows in later reads.
  s.cache[file] = CachedHive{identity, root};
  return root;
}

std::string HiveFile(const std::string& dir, Hive hive) { return dir + "/" + kHiveFile[hive] + ".reg"; }

// Runs `body` on the cached tree. The body must not change it, since nothing would be written to
// disk. No file lock is needed because writers replace the hive file whole, so a reader gets
// either the old or the new contents.
template <class F>
LONG ReadHive(State& s, Hive hive, F&& body) {
  bool ok;
  FILETIME written;
  auto root = LoadHive(s, HiveFile(RegistryDir(), hive), true, ok, &written);
  if (!ok) return ERROR_CANTREAD;
  return body(*root, written);
}

// Read-modify-write of one hive under the hive's file lock. `body` sets
// `changed` when the hive must be written back.
template <class F>
LONG ModifyHive(State& s, Hive hive, F&& body) {
  const std::string dir = RegistryDir();
  if (!MakeFolders(dir)) return ERROR_CANTWRITE;
  // The lock sits on a separate file because the hive file is replaced by rename: a lock on it
  // would stay with the old inode, and the next writer would lock the new one at the same time.
  const std::string lockName = dir + "/" + kHiveFile[hive] + ".lock";
  const int lockFd = open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return ERROR_CANTWRITE;
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lockFd);
      return ERROR_CANTWRITE;
    }
  }
  const std::string file = HiveFile(dir, hive);
  bool ok;
  // Never from the cache: another process may have written since.
  auto root = LoadHive(s, file, false, ok, nullptr);
  LONG result = ok ? ERROR_SUCCESS : ERROR_CANTREAD;
  bool changed = false;
  // The tree is already in the cache here. A body that returns an error or leaves `changed` false
  // must therefore not have altered it, or later reads would show what the file lacks.
  if (result == ERROR_SUCCESS) result = body(*root, changed);
  if (result == ERROR_SUCCESS && changed) {
    const std::string text = Serialize(*root);
    // The temporary file is made in the hive's own folder, as rename cannot cross file systems.
    std::string temp = file + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    bool written = fd >= 0;
    size_t done = 0;
    while (written && done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      // write may take only part of the text, so `done` advances by what was accepted; an
      // interrupted call is repeated and a result of zero counts as failure.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<size_t>(n);
    }
    struct stat st;
    // Taken after the last write, so size and times are those of the finished file.
    if (written && fstat(fd, &st) != 0) written = false;
    if (fd >= 0 && close(fd) != 0) written = false;
    if (written && rename(temp.c_str(), file.c_str()) != 0) written = false;
    if (!written) {
      if (fd >= 0) unlink(temp.c_str());
      // The tree in memory holds a change that did not reach the disk; dropping it makes the next
      // read load the old file.
      s.cache.erase(file);
      result = ERROR_CANTWRITE;
    } else {
      // rename keeps the inode and times the temporary file had.
      s.cache[file] = CachedHive{IdentityOf(st), root};
    }
  }
  close(lockFd);  // releases the lock
  return result;
}

// ---- Handles --------------------------------------------------------------

REGSAM Granted(REGSAM wanted) {
  // Access is not refused when a key is opened; the stored mask is checked by the later calls that
  // use the handle. The WOW64 view bits are dropped because there is a single view.
  if (wanted & MAXIMUM_ALLOWED) return KEY_ALL_ACCESS;
  return wanted & ~static_cast<REGSAM>(KEY_WOW64_RES);
}

// Turns an HKEY into hive, path and rights, copying the entry so the caller does not depend on the
// table. A root gets an empty path and full access.
LONG Resolve(State& s, HKEY key, OpenKey& out) {
  const uintptr_t raw = reinterpret_cast<uintptr_t>(key);
  const uint32_t value = static_cast<uint32_t>(raw);
  const uintptr_t high = raw >> 31 >> 1;
  // The roots are recognised both zero-extended and sign-extended to 64 bits: 0x80000001 and
  // 0xFFFFFFFF80000001 both mean the current user's hive.
  if (value >= 0x80000000u && value <= 0x80000002u && (high == 0 || high == (~uintptr_t{0} >> 32))) {
    static const Hive kHives[] = {kClassesRoot, kCurrentUser, kLocalMachine};
    out = OpenKey{kHives[value - 0x80000000u], {}, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (high != 0) return ERROR_INVALID_HANDLE;
  auto it = s.handles.find(value);
  if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
  out = it->second;
  return ERROR_SUCCESS;
}

HKEY AddHandle(State& s, OpenKey key) {
  // Hands out 0x10, 0x14, 0x18 and so on, skipping values still open after a wrap. Staying below
  // 0x7FFFFFF0 keeps handles apart from the roots at 0x80000000, and starting at 0x10 means a null
  // HKEY is not a valid handle.
  uint32_t value;
  do {
    value = s.next;
    s.next += 4;
    if (s.next >= 0x7FFFFFF0u) s.next = 0x10;
  } while (s.handles.count(value) != 0);
  s.handles.emplace(value, std::move(key));
  return reinterpret_cast<HKEY>(static_cast<uintptr_t>(value));
}

// Gives the full path in the stored spelling: opening "software" finds "Software" and records the
// latter. RegOpenKeyExW calls it only after Find has succeeded on the same path.
Path Concat(const Path& base, const Key& baseKey, const Path& relative) {
  Path path = base;
  const Key* k = &baseKey;
  for (const auto& part : relative) {
    k = k->Child(part);
    path.push_back(k ? k->name : part);
  }
  return path;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    // A type without a flag of its own passes RegGetValueW only when the caller accepts
    // RRF_RT_ANY.
    default: return 0;
  }
}

// An odd last byte is dropped, so 5 bytes give 2 units. The bytes are copied because a byte buffer
// need not be aligned for char16_t.
std::u16string TextOf(const Bytes& data) {
  std::u16string text(data.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

}  // namespace

// Leaves the hive files alone. Handles given out before become invalid, and their numbers may be
// issued again.
void ResetRegistryForTests() {
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  s.cache.clear();
  s.handles.clear();
  s.next = 0x10;
}

}  // namespace nimbrel::win

using namespace nimbrel::win;

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, const SECURITY_ATTRIBUTES*,
                     PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey parent;
  if (LONG rc = Resolve(s, key, parent)) return rc;
  const Path relative = SplitPath(subKey);
  Path canonical;
  bool createdAny = false;
  const LONG rc = ModifyHive(s, parent.hive, [&](Key& root, bool& changed) -> LONG {
    Key* base = Find(root, parent.path);
    if (!base) return ERROR_KEY_DELETED;
    // Checked before the first AddChild, so a refused call leaves the tree untouched. Opening a
    // key that already exists does not need the right to create.
    if (!Find(*base, relative) && !(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    Key* k = base;
    canonical = parent.path;
    for (const auto& part : relative) {
      k = &k->AddChild(part, &createdAny);
      canonical.push_back(k->name);
    }
    // Opening an existing key writes nothing back. If one level is new, the hive is written and
    // the disposition says created.
    changed = createdAny;
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *result = AddHandle(s, OpenKey{parent.hive, std::move(canonical), Granted(access)});
  if (disposition) *disposition = createdAny ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Without a subkey this gives a second handle to the same key, with its own access mask. The
// parent's mask is not consulted.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey parent;
  if (LONG rc = Resolve(s, key, parent)) return rc;
  const Path relative = SplitPath(subKey);
  Path canonical;
  const LONG rc = ReadHive(s, parent.hive, [&](Key& root, const FILETIME&) -> LONG {
    Key* base = Find(root, parent.path);
    if (!base) return ERROR_KEY_DELETED;
    if (!Find(*base, relative)) return ERROR_FILE_NOT_FOUND;
    canonical = Concat(parent.path, *base, relative);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *result = AddHandle(s, OpenKey{parent.hive, std::move(canonical), Granted(access)});
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  s.handles.erase(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));  // no-op for a hive root
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  // A buffer without a size cannot be filled, while a size without a buffer is a valid question
  // for the length.
  if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  if (!(open.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return ReadHive(s, open.hive, [&](Key& root, const FILETIME&) -> LONG {
    Key* k = Find(root, open.path);
    if (!k) return ERROR_KEY_DELETED;
    // A null name means the default value, which is stored under the empty name.
    const Value* v = k->FindValue(valueName ? valueName : u"");
    if (!v) return ERROR_FILE_NOT_FOUND;
    const DWORD size = static_cast<DWORD>(v->data.size());
    if (type) *type = v->type;
    if (!data) {
      if (dataSize) *dataSize = size;
      return ERROR_SUCCESS;
    }
    // The caller learns the size and type needed, but no data bytes are copied.
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, v->data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
  });
}

// Built from the other calls here, each of which takes the lock, so this function must not hold
// it. It works on a private copy of the data, which it expands, filters by type and terminates
// before the caller's buffer is touched.
LONG RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                  LPDWORD dataSize) {
  if ((data && !dataSize) || !(flags & RRF_RT_ANY)) return ERROR_INVALID_PARAMETER;
  // An expanded text is reported as REG_SZ, so a filter asking for REG_EXPAND_SZ without
  // RRF_NOEXPAND could not match it.
  if ((flags & RRF_RT_REG_EXPAND_SZ) && !(flags & RRF_NOEXPAND) && (flags & RRF_RT_ANY) != RRF_RT_ANY)
    return ERROR_INVALID_PARAMETER;
  // The size is saved now because *dataSize is overwritten later, while `fail` still has to clear
  // the buffer's original length.
  const DWORD capacity = data ? *dataSize : 0;
  auto fail = [&](LONG rc) {
    if (data && (flags & RRF_ZEROONFAILURE) && capacity) std::memset(data, 0, capacity);
    return rc;
  };
  HKEY target = key;
  HKEY opened = nullptr;
  if (subKey && *subKey) {
    if (LONG rc = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE, &opened)) return fail(rc);
    target = opened;
  }
  DWORD storedType = 0, size = 0;
  LONG rc = RegQueryValueExW(target, valueName, nullptr, &storedType, nullptr, &size);
  Bytes bytes(size);
  if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(target, valueName, nullptr, &storedType, bytes.data(), &size);
  // Closed before the result is examined, so that a failed query does not leave the handle in the
  // table.
  if (opened) RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) return fail(rc);
  // The lock is released between the two queries, so the value may have become shorter since the
  // first one.
  bytes.resize(size);
  DWORD reportedType = storedType;
  if (storedType == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    std::u16string text = TextOf(bytes);
    if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
    const std::u16string expanded = ExpandEnvironmentText(text);
    // The terminator is included: two units of text give (2 + 1) * 2 = 6 bytes.
    bytes.assign(reinterpret_cast<const uint8_t*>(expanded.c_str()),
                 reinterpret_cast<const uint8_t*>(expanded.c_str()) + (expanded.size() + 1) * 2);
    reportedType = REG_SZ;
  }
  const DWORD typeFlag = TypeFlag(reportedType);
  if ((flags & RRF_RT_ANY) != RRF_RT_ANY && !(typeFlag & flags)) return fail(ERROR_UNSUPPORTED_TYPE);
  // A DWORD or QWORD request takes a binary value only of the right size.
  if ((flags & RRF_RT_ANY) != RRF_RT_ANY) {
    const size_t n = bytes.size();
    bool mismatch = (reportedType == REG_DWORD && n != 4) || (reportedType == REG_QWORD && n != 8);
    // With RRF_RT_REG_BINARY and RRF_RT_REG_DWORD both set, a binary value of 4 bytes passes and
    // one of 3 bytes gives ERROR_DATATYPE_MISMATCH.
    if (reportedType == REG_BINARY && (flags & (RRF_RT_REG_DWORD | RRF_RT_REG_QWORD))) {
      mismatch = !(((flags & RRF_RT_REG_DWORD) && n == 4) || ((flags & RRF_RT_REG_QWORD) && n == 8));
    }
    if (mismatch) return fail(ERROR_DATATYPE_MISMATCH);
  }
  // Texts are handed back terminated, whatever was stored.
  if (IsStringType(reportedType)) {
    // An odd byte count is filled up first, so that the checks below see whole units.
    if (bytes.size() % 2) bytes.push_back(0);
    const size_t units = bytes.size() / 2;
    auto unitAt = [&](size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    if (units == 0 || unitAt(units - 1) != 0) bytes.insert(bytes.end(), {0, 0});
    // A multi-string ends with two zero units. The single unit "a" grows from 2 to 4 bytes above
    // and to 6 here; an empty value ends up with 4 bytes.
    if (reportedType == REG_MULTI_SZ) {
      const size_t n = bytes.size() / 2;
      if (n < 2 || unitAt(n - 2) != 0) bytes.insert(bytes.end(), {0, 0});
    }
  }
  if (type) *type = reportedType;
  // Counts the added terminators and the expansion, so it can exceed the size RegQueryValueExW
  // reports for the same value.
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (!data) {
    if (dataSize) *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (capacity < needed) {
    *dataSize = needed;
    return fail(ERROR_MORE_DATA);
  }
  if (needed) std::memcpy(data, bytes.data(), needed);
  *dataSize = needed;
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize) {
  if (reserved || (!data && dataSize)) return ERROR_INVALID_PARAMETER;
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  if (!(open.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  // Name and data are copied before the hive is loaded. Null data with size 0 stores an empty
  // value, and texts are stored as given, with or without a terminator.
  const std::u16string name = valueName ? valueName : u"";
  Bytes bytes(data, data + dataSize);
  return ModifyHive(s, open.hive, [&](Key& root, bool& changed) -> LONG {
    Key* k = Find(root, open.path);
    if (!k) return ERROR_KEY_DELETED;
    k->SetValue(name, type, std::move(bytes));
    // Set even when the new data equals the old, so each successful call rewrites the hive file.
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  if (!(open.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  const std::u16string name = valueName ? valueName : u"";
  return ModifyHive(s, open.hive, [&](Key& root, bool& changed) -> LONG {
    Key* k = Find(root, open.path);
    if (!k) return ERROR_KEY_DELETED;
    // A missing value ends the call with `changed` still false, so the file is not rewritten.
    if (!k->RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

namespace {

// Copies a name into a caller's buffer of `*length` units (with the NUL);
// on success `*length` becomes the units without the NUL.
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD length) {
  // The buffer must also hold the NUL: a name of 3 units needs *length of at least 4. On failure
  // *length is left unchanged.
  if (*length <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *length = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Keys carry no class here, so callers asking for one get an empty text of length 0.
void NoClass(LPWSTR className, LPDWORD classLength) {
  if (classLength) {
    if (className && *classLength > 0) className[0] = 0;
    *classLength = 0;
  }
}

}  // namespace

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR className,
                   LPDWORD classLength, FILETIME* lastWriteTime) {
  if (!name || !nameLength || reserved) return ERROR_INVALID_PARAMETER;
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  if (!(open.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return ReadHive(s, open.hive, [&](Key& root, const FILETIME& written) -> LONG {
    Key* k = Find(root, open.path);
    if (!k) return ERROR_KEY_DELETED;
    // The index counts in the order of folded names and is applied to the current tree on each
    // call. Deleting the key at index 0 moves the next one to 0, so a loop that deletes as it goes
    // should keep asking for the same index.
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, index);
    if (LONG rc = CopyName(it->second->name, name, nameLength)) return rc;
    NoClass(className, classLength);
    if (lastWriteTime) *lastWriteTime = written;
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
  if (!valueName || !valueNameLength || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  if (!(open.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return ReadHive(s, open.hive, [&](Key& root, const FILETIME&) -> LONG {
    Key* k = Find(root, open.path);
    if (!k) return ERROR_KEY_DELETED;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    // The name and its length are handed over before the data is checked. After ERROR_MORE_DATA
    // the length holds the units without the NUL, so a caller must set it to the buffer size again
    // before retrying.
    if (LONG rc = CopyName(v.name, valueName, valueNameLength)) return rc;
    if (type) *type = v.type;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (!data) {
      if (dataSize) *dataSize = size;
      return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, v.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
  });
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                      LPDWORD maxValueLength, LPDWORD securityDescriptorSize, FILETIME* lastWriteTime) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  if (!(open.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return ReadHive(s, open.hive, [&](Key& root, const FILETIME& written) -> LONG {
    Key* k = Find(root, open.path);
    if (!k) return ERROR_KEY_DELETED;
    // Name lengths are in UTF-16 units without the NUL, so a buffer for enumeration needs one
    // more; the largest value is in bytes.
    DWORD longestKey = 0, longestName = 0, largest = 0;
    for (const auto& [folded, child] : k->subkeys)
      longestKey = std::max(longestKey, static_cast<DWORD>(child->name.size()));
    for (const auto& v : k->values) {
      longestName = std::max(longestName, static_cast<DWORD>(v.name.size()));
      largest = std::max(largest, static_cast<DWORD>(v.data.size()));
    }
    NoClass(className, classLength);
    if (subKeys) *subKeys = static_cast<DWORD>(k->subkeys.size());
    if (maxSubKeyLength) *maxSubKeyLength = longestKey;
    if (maxClassLength) *maxClassLength = 0;
    if (values) *values = static_cast<DWORD>(k->values.size());
    if (maxValueNameLength) *maxValueNameLength = longestName;
    if (maxValueLength) *maxValueLength = largest;
    if (securityDescriptorSize) *securityDescriptorSize = 0;
    if (lastWriteTime) *lastWriteTime = written;
    return ERROR_SUCCESS;
  });
}

namespace {

// Deletes the key at `relative` below the handle's key: only when it has no
// subkeys (RegDeleteKey), or with everything under it (RegDeleteTree).
LONG DeleteKey(HKEY key, LPCWSTR subKey, bool wholeTree) {
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  const Path relative = SplitPath(subKey);
  return ModifyHive(s, open.hive, [&](Key& root, bool& changed) -> LONG {
    Key* base = Find(root, open.path);
    if (!base) return ERROR_KEY_DELETED;
    // An empty `relative` leaves the handle's own key as the target, which is why the root test
    // looks at the full path.
    Path full = open.path;
    full.insert(full.end(), relative.begin(), relative.end());
    if (full.empty()) return ERROR_ACCESS_DENIED;  // a hive root stays
    // The target is removed from its parent's map, so the parent is looked up by the path without
    // its last part: for A\B\C that is A\B.
    Path parentPath(full.begin(), full.end() - 1);
    Key* parent = Find(root, parentPath);
    Key* target = parent ? parent->Child(full.back()) : nullptr;
    if (!target) return ERROR_FILE_NOT_FOUND;
    if (!wholeTree && !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    // Destroys the target together with everything below it; `target` dangles from here on.
    parent->subkeys.erase(Fold(full.back()));
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return DeleteKey(key, subKey, false); }

// The view argument is ignored because both views share one tree.
LONG RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM, DWORD) { return DeleteKey(key, subKey, false); }

LONG RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  // With a subkey, that key goes too. This returns before locking because DeleteKey takes the lock
  // itself.
  if (subKey && *subKey) return DeleteKey(key, subKey, true);
  State& s = Registry();
  std::lock_guard<std::mutex> guard(s.lock);
  OpenKey open;
  if (LONG rc = Resolve(s, key, open)) return rc;
  return ModifyHive(s, open.hive, [&](Key& root, bool& changed) -> LONG {
    Key* k = Find(root, open.path);
    if (!k) return ERROR_KEY_DELETED;
    // Must be worked out before clearing. The key itself stays and its handles remain usable; if
    // it was already empty, nothing is written.
    changed = !k->values.empty() || !k->subkeys.empty();
    k->ClearValues();
    k->subkeys.clear();
    return ERROR_SUCCESS;
  });
}
