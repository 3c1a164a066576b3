/*
 * Replaces the leading parts of an overlong cache sub-path with short names until the remainder
 * fits the limit. ShortenCachePath cuts one piece at a time and hands it to a Dictionary, which
 * loads the name from the piece's entry file or makes one and stores it. Loads and stores share
 * one memory stream, so pieces are handled strictly in turn. The caller's string changes only
 * after the last piece has succeeded, but entries stored before a failure stay on disk.
 */
#include "framework/CachePathDictionary.h"

#include <algorithm>

#include "framework/ComPtr.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/plinthos/BString.h"
#include "platform/windows/Files.h"
#include "platform/windows/WinError.h"

namespace velmar {
namespace {

// The floor also keeps the loop in ShortenCachePath moving: even when a '*' is held back, a piece
// takes at least 25 characters.
constexpr int64_t kMinimumPieceLimit = 26;
constexpr int kLongestEscapedName = 240;
constexpr int kLongestShortName = 64;
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
constexpr char16_t kNameAlphabet[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUV";

bool IsPlainNameUnit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' ||
         c == u'-';
}

bool IsPlainShortName(const String& name) {
  if (name.IsEmpty() || name.Length() > kLongestShortName) return false;
  return std::all_of(name.View().begin(), name.View().end(), IsPlainNameUnit);
}

// Mixes the low byte of each unit before the high byte, also when the units are walked backwards.
// The results become entry file names, so a change here would lose touch with entries already on
// disk.
uint64_t Fnv1a(std::u16string_view units, uint64_t basis, bool reversed) {
  uint64_t h = basis;
  auto mix = [&h](char16_t unit) {
    h ^= static_cast<uint64_t>(unit & 0xFF);
    h *= 1099511628211ull;
    h ^= static_cast<uint64_t>(unit >> 8);
    h *= 1099511628211ull;
  };
  if (reversed) {
    for (auto it = units.rbegin(); it != units.rend(); ++it) mix(*it);
  } else {
    for (char16_t unit : units) mix(unit);
  }
  return h;
}

void AppendHex(String& out, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHexDigits[(value >> (4 * i)) & 0xF];
}

int64_t NextLimit(int64_t limit, int64_t used) { return std::max(limit - used, kMinimumPieceLimit); }

// One dictionary folder and the memory stream through which its entries go.
class Dictionary {
 public:
  Dictionary(const CachePathDictionarySettings& settings, IMemoryBlobStream* blob)
      : settings_(settings), folder_(settings.cachePath + u"\\Dictionary"), blob_(blob) {}

  // The short name of piece: the stored one, or a new one that is stored.
  HRESULT ShortNameOf(const String& piece, String* name) {
    const String entry = folder_ + u"\\" + DictionaryEntryName(piece);
    if (nimbrel::win::FileExists(entry.c_str())) return Load(entry, piece, name);
    String made;
    HRESULT hr = MakeName(&made);
    if (FAILED(hr)) return hr;
    hr = Store(entry, piece, made);
    if (hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) return Load(entry, piece, name);  // another was first
    if (FAILED(hr)) return hr;
    *name = made;
    return S_OK;
  }

 private:
  HRESULT Load(const String& entry, const String& piece, String* name) {
    BString path(entry);
    HRESULT hr = blob_->LoadFromFile(path);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> stream(blob_);
    if (!stream) return E_NOINTERFACE;
    String stored;
    hr = stored.Read(stream);
    if (FAILED(hr)) return hr;
    // The name becomes part of a path, so text from disk that holds a separator or a dot is
    // refused.
    if (!IsPlainShortName(stored)) return E_FAIL;
    DWORD size = 0;
    blob_->get_Size(&size);
    ULARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_CUR, &position);
    if (position.QuadPart < size) {
      String storedPiece;
      hr = storedPiece.Read(stream);
      if (FAILED(hr)) return hr;
      if (storedPiece != piece) return E_FAIL;  // a hashed name shared by two pieces
    }
    *name = stored;
    return S_OK;
  }

  HRESULT Store(const String& entry, const String& piece, const String& name) {
    HRESULT hr = blob_->ImportFromMemory(nullptr, 0);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> stream(blob_);
    if (!stream) return E_NOINTERFACE;
    if (FAILED(hr = name.Write(stream)) || FAILED(hr = piece.Write(stream))) return hr;
    GUID guid{};
    CoCreateGuid(&guid);
    // An entry name never contains '~', so a temporary file cannot take the place of an entry.
    const String temporary = folder_ + u"\\~" + String(nimbrel::com::GuidToString(guid)) + u".tmp";
    hr = blob_->SaveToFile(BString(temporary));
    if (FAILED(hr)) {
      DeleteFileW(temporary.c_str());
      return hr;
    }
    // Without a replace flag, an existing entry makes the move fail with ERROR_ALREADY_EXISTS,
    // which ShortNameOf answers by loading that entry.
    if (MoveFileExW(temporary.c_str(), entry.c_str(), 0)) return S_OK;
    // Read before DeleteFileW, which can overwrite the last error.
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    // A zero error would turn into S_OK, so a real failure code takes its place.
    return HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
  }

  HRESULT MakeName(String* name) {
    if (settings_.useGuidNames) {
      GUID guid{};
      HRESULT hr = CoCreateGuid(&guid);
      if (FAILED(hr)) return hr;
      *name = GuidShortName(guid);
      return S_OK;
    }
    char16_t file[MAX_PATH + 1] = {};
    // Passing 0 makes Windows pick an unused number and create the file, which stays in the folder
    // so that the name remains taken. For CAC1A2F.tmp the short name is CAC1A2F_.
    if (GetTempFileNameW(folder_.c_str(), u"CAC", 0, file) == 0) {
      const DWORD error = GetLastError();
      return HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
    }
    String base(file);
    const int slash = std::max(base.ReverseFind(u'/'), base.ReverseFind(u'\\'));
    base = base.Mid(slash + 1);
    const int dot = base.ReverseFind(u'.');
    if (dot > 0) base = base.Left(dot);
    *name = base + u"_";
    return IsPlainShortName(*name) ? S_OK : E_FAIL;
  }

  // Held by reference, as blob_ is by plain pointer: both must outlive the Dictionary.
  const CachePathDictionarySettings& settings_;
  String folder_;
  IMemoryBlobStream* blob_;
};

}  // namespace

String DictionaryEntryName(const String& piece) {
  String escaped;
  for (int i = 0; i < piece.Length(); ++i) {
    const char16_t c = piece[i];
    const bool plain = IsPlainNameUnit(c) || c == u' ' || (c == u'.' && i > 0);
    if (plain) {
      escaped += c;
    } else {
      escaped += u'%';
      AppendHex(escaped, c, 4);
    }
    // Past the limit the escaped text is thrown away, so the rest need not be encoded. 48
    // backslashes give 240 characters and still fit; a 49th gives 245 and leads to the hash.
    if (escaped.Length() > kLongestEscapedName) break;
  }
  if (escaped.Length() <= kLongestEscapedName) return escaped;
  String hashed(u"#");
  AppendHex(hashed, Fnv1a(piece.View(), 14695981039346656037ull, false), 16);
  AppendHex(hashed, Fnv1a(piece.View(), 0x84222325CBF29CE4ull, true), 16);
  return hashed;
}

String GuidShortName(const GUID& guid) {
  uint8_t bytes[16];
  // Shifting out the high byte first gives the text order whatever the byte order in memory; a
  // Data1 of 0x12345678 starts the name with 28Q.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(guid.Data1 >> (24 - 8 * i));
  bytes[4] = static_cast<uint8_t>(guid.Data2 >> 8);
  bytes[5] = static_cast<uint8_t>(guid.Data2);
  bytes[6] = static_cast<uint8_t>(guid.Data3 >> 8);
  bytes[7] = static_cast<uint8_t>(guid.Data3);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
  String name;
  for (int c = 0; c < 25; ++c) {
    unsigned value = 0;
    for (int b = 0; b < 5; ++b) {
      const int bit = c * 5 + b;
      value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    name += kNameAlphabet[value];
  }
  name += u'_';
  return name;
}

HRESULT ShortenCachePath(const CachePathDictionarySettings& settings, BSTR* subPath) {
  if (!subPath) return E_POINTER;
  String rest(std::u16string_view(*subPath ? *subPath : u"", SysStringLen(*subPath)));
  int64_t limit = NextLimit(settings.pathLimit, settings.cachePath.Length());
  if (rest.Length() <= limit) return S_FALSE;

  const String folder = settings.cachePath + u"\\Dictionary";
  _wmkdir(folder.c_str());
  ComPtr<IMemoryBlobStream> blob;
  HRESULT hr = blob.CreateInstance(CLSID_MemoryBlobStream);
  if (FAILED(hr)) return hr;
  Dictionary dictionary(settings, blob);

  String result;
  // For a 400-character sub-path, a first limit of 182 and GUID names, the pieces take 182 and
  // then 156 characters, and the last 62 stay as they are: 26 + 26 + 62 = 114.
  while (rest.Length() > limit) {
    int take = static_cast<int>(limit);
    if (rest[take - 1] == u'*') --take;  // the '*' begins the next piece
    const String piece = rest.Left(take);
    String name;
    hr = dictionary.ShortNameOf(piece, &name);
    if (FAILED(hr)) return hr;
    rest = rest.Mid(take);
    limit = NextLimit(limit, name.Length());
    result += name;
  }
  result += rest;
  // Allocated before the old string is freed, so running out of memory leaves the caller's string
  // intact.
  BSTR shortened = SysAllocStringLen(result.c_str(), static_cast<UINT>(result.Length()));
  if (!shortened) return E_OUTOFMEMORY;
  SysFreeString(*subPath);
  *subPath = shortened;
  return S_OK;
}

}  // namespace velmar
