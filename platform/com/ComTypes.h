/*
 * Defines the binary contract that COM objects and their callers share. MakeGuid turns id text
 * into a GUID during compilation, NIMBREL_IID stores that id inside an interface struct, and
 * __uuidof and IID_PPV_ARGS read it back from the type, so an id and its pointer type cannot drift
 * apart. QueryInterface implementations then match ids with the bytewise comparisons below. The
 * remaining structs, enums and flag macros are the values passed through the stream interfaces and
 * class creation.
 */
#pragma once
// The COM core every interface builds on: GUIDs, IUnknown, IClassFactory,
// OLE strings and the stream interfaces. Interfaces are structs of pure
// virtual functions whose slot order is the Windows vtable order (slot 3 is
// the first own operation).
#include <cstring>
#include <type_traits>

#include "platform/windows/WinError.h"
#include "platform/windows/WinTypes.h"

using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using VARIANT_BOOL = int16_t;
using VARTYPE = uint16_t;
using DISPID = LONG;
using MEMBERID = DISPID;
using DATE = double;
using SCODE = LONG;
// True is -1, all bits set, so compare with VARIANT_FALSE rather than testing for 1.
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// The comparisons below run memcmp over the whole struct, which works because the fields fill all
// 16 bytes and leave no padding with undefined content.
static_assert(sizeof(GUID) == 16, "GUID layout");

using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
// Gives a strict order for sorted containers, not the order of the printed text. On a
// little-endian machine Data1 = 0x100 is stored as 00 01 00 00 and sorts before Data1 = 1, stored
// as 01 00 00 00.
inline bool operator<(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

namespace nimbrel_detail {
// Reaching the throw during constant evaluation is a compile error, so a mistyped id in a
// constexpr GUID stops the build.
constexpr uint32_t HexDigit(char c) {
  return (c >= '0' && c <= '9')   ? uint32_t(c - '0')
         : (c >= 'a' && c <= 'f') ? uint32_t(c - 'a' + 10)
         : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10)
                                  : throw "bad hex digit in GUID literal";
}
// Reads n digits, most significant first: "1F" gives 1, then 1 * 16 + 15 = 31. With n above 8 the
// leading digits would be shifted out.
constexpr uint32_t Hex(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace nimbrel_detail

// GUID from its registry text without braces: MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B").
// constexpr, so that interface and class ids are compile-time constants.
constexpr GUID MakeGuid(const char (&s)[37]) {
  using nimbrel_detail::Hex;
  // The array type already fixes the length at 36 characters plus the terminator, so these four
  // indexes are in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad GUID literal";
  // Offsets step over the dashes: the last group starts at 24, because the dash at 23 splits Data4
  // after its second byte.
  return GUID{Hex(s, 8), uint16_t(Hex(s + 9, 4)), uint16_t(Hex(s + 14, 4)),
              {uint8_t(Hex(s + 19, 2)), uint8_t(Hex(s + 21, 2)), uint8_t(Hex(s + 24, 2)),
               uint8_t(Hex(s + 26, 2)), uint8_t(Hex(s + 28, 2)), uint8_t(Hex(s + 30, 2)),
               uint8_t(Hex(s + 32, 2)), uint8_t(Hex(s + 34, 2))}};
}

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

// Declares the interface id inside an interface struct; __uuidof(I) reads it.
#define NIMBREL_IID(text) \
  static constexpr IID kIID = MakeGuid(text); \
  static const IID& Iid() { return kIID; }
#define __uuidof(I) (I::Iid())
// Expands to two arguments, the id deduced from the pointer's own type and the pointer's address
// as void**.
#define IID_PPV_ARGS(pp) __uuidof(std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>), reinterpret_cast<void**>(pp)

struct IUnknown {
  NIMBREL_IID("00000000-0000-0000-C000-000000000046")
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected and non-virtual: objects cannot be deleted through an interface pointer, only given
  // up with Release, and no destructor slot enters the vtable.
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;
inline constexpr IID IID_IUnknown = IUnknown::kIID;

struct IClassFactory : IUnknown {
  // Each interface needs its own id line; without it __uuidof would find the inherited kIID and
  // name the base interface.
  NIMBREL_IID("00000001-0000-0000-C000-000000000046")
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};
inline constexpr IID IID_IClassFactory = IClassFactory::kIID;

// Class contexts.
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
// The combined contexts are sums of the bits above: 23 = 1 + 2 + 4 + 16, 3 = 1 + 2 and 21 = 1 + 4
// + 16.
#define CLSCTX_ALL 23
#define CLSCTX_INPROC 3
#define CLSCTX_SERVER 21

// ---------------------------------------------------------------- streams
struct STATSTG {
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

enum STGTY { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_LOCKBYTES = 3, STGTY_PROPERTY = 4 };
enum STREAM_SEEK { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum STATFLAG { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1, STATFLAG_NOOPEN = 2 };
enum STGC { STGC_DEFAULT = 0, STGC_OVERWRITE = 1, STGC_ONLYIFCURRENT = 2,
            STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4, STGC_CONSOLIDATE = 8 };
enum LOCKTYPE { LOCK_WRITE = 1, LOCK_EXCLUSIVE = 2, LOCK_ONLYONCE = 4 };

// Storage and stream modes.
#define STGM_DIRECT 0x00000000L
#define STGM_TRANSACTED 0x00010000L
#define STGM_SIMPLE 0x08000000L
// Zero, like STGM_DIRECT and STGM_FAILIFTHERE, so it cannot be tested with a bitwise and; reading
// is the absence of the write and read-write bits.
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#define STGM_SHARE_DENY_NONE 0x00000040L
// The share modes are values of one field, not independent bits: 0x30 contains both 0x20 and 0x10.
// Mask with 0x70 and compare.
#define STGM_SHARE_DENY_READ 0x00000030L
#define STGM_SHARE_DENY_WRITE 0x00000020L
#define STGM_SHARE_EXCLUSIVE 0x00000010L
#define STGM_PRIORITY 0x00040000L
#define STGM_DELETEONRELEASE 0x04000000L
#define STGM_NOSCRATCH 0x00100000L
#define STGM_CREATE 0x00001000L
#define STGM_CONVERT 0x00020000L
#define STGM_FAILIFTHERE 0x00000000L
#define STGM_NOSNAPSHOT 0x00200000L
#define STGM_DIRECT_SWMR 0x00400000L

struct ISequentialStream : IUnknown {
  NIMBREL_IID("0C733A30-2A1C-11CE-ADE5-00AA0044773D")
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

struct IStream : ISequentialStream {
  // Read and Write keep slots 3 and 4 from the base, so Seek is slot 5; reordering or inserting
  // functions shifts the slots after them.
  NIMBREL_IID("0000000C-0000-0000-C000-000000000046")
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
  virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  virtual HRESULT Clone(IStream** ppstm) = 0;
};
using LPSTREAM = IStream*;
inline constexpr IID IID_IStream = IStream::kIID;
inline constexpr IID IID_ISequentialStream = ISequentialStream::kIID;
