/*
 * Remembers the process's current folder, moves to the folder part of a path and goes back later.
 * The saved string is the whole state: it is non-null just while there is a folder to give back.
 * Switching starts by restoring, and a switch that fails midway drops the string again.
 */
#include "layers/SwitchDir.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/windows/Files.h"

namespace {

// The split of a path into drive, folder, name and extension, each held to
// the sizes of the classic split buffers (counting the terminator).
constexpr size_t kDriveUnits = 3;
constexpr size_t kPartUnits = 256;

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// The drive and folder of path ("" when it has none); false when a part does
// not fit its buffer.
bool DriveAndFolder(const std::u16string& path, std::u16string* folder) {
  size_t start = 0;
  std::u16string drive;
  if (path.size() >= 2 && path[1] == u':') {
    drive = path.substr(0, 2);
    start = 2;
  }
  size_t lastSeparator = std::u16string::npos;
  // The index runs one above the character it tests, so the unsigned counter cannot wrap below
  // zero.
  for (size_t i = path.size(); i > start; --i)
    if (IsSeparator(path[i - 1])) {
      lastSeparator = i - 1;
      break;
    }
  const size_t nameStart = lastSeparator == std::u16string::npos ? start : lastSeparator + 1;
  // The trailing separator stays in the folder: "C:\a.lyr" gives "C:\", the root, where a bare
  // "C:" would mean the drive's own current folder.
  const std::u16string dir = path.substr(start, nameStart - start);
  const std::u16string file = path.substr(nameStart);
  const size_t dot = file.rfind(u'.');
  const size_t nameUnits = dot == std::u16string::npos ? file.size() : dot;
  const size_t extUnits = file.size() - nameUnits;
  if (drive.size() >= kDriveUnits || dir.size() >= kPartUnits || nameUnits >= kPartUnits || extUnits >= kPartUnits)
    return false;
  *folder = drive + dir;
  return true;
}

WCHAR* Duplicate(const WCHAR* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::char_traits<WCHAR>::length(text) + 1;
  auto* copy = new (std::nothrow) WCHAR[n];
  if (copy != nullptr) std::memcpy(copy, text, n * sizeof(WCHAR));
  return copy;
}

}  // namespace

// A null path with nothing saved changes nothing, so construction leaves the current folder alone.
CSwitchDir::CSwitchDir() { Switch(nullptr); }

CSwitchDir::~CSwitchDir() { Restore(); }

CSwitchDir::CSwitchDir(const CSwitchDir& other) : m_saved(Duplicate(other.m_saved)) {}

CSwitchDir& CSwitchDir::operator=(const CSwitchDir& other) {
  if (this != &other) {
    WCHAR* copy = Duplicate(other.m_saved);
    delete[] m_saved;
    m_saved = copy;
  }
  return *this;
}

void CSwitchDir::Restore() {
  if (m_saved == nullptr) return;
  SetCurrentDirectoryW(m_saved);
  delete[] m_saved;
  m_saved = nullptr;
}

int CSwitchDir::Switch(const WCHAR* path) {
  Restore();
  if (path == nullptr) return 0;
  // With no buffer the call returns the size needed, terminator included.
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return 0;
  m_saved = new (std::nothrow) WCHAR[needed];
  if (m_saved == nullptr) return 0;
  std::u16string folder;
  // The old folder is read before the change is made. If a later step fails, the buffer is freed
  // so that Restore does not act on it.
  if (GetCurrentDirectoryW(needed, m_saved) == 0 || !DriveAndFolder(path, &folder) || folder.empty() ||
      !SetCurrentDirectoryW(folder.c_str())) {
    delete[] m_saved;
    m_saved = nullptr;
    return 0;
  }
  return 1;
}
