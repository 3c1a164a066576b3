#pragma once
// Structured storage: IStorage over compound files (CompoundFile.h) and the
// object persistence helpers that go with it.
//
// How a storage keeps its data. A storage file is read whole into a tree in
// memory when it is opened; streams and sub-storages work on that tree, and
// the file is written whole, always by atomic replacement (a temporary file
// in the same folder, fsync, rename; see StorageFile.h), so that a failed
// save never leaves a half-written file in place of a good one.
//  - Transacted root (STGM_TRANSACTED): nothing reaches the file before
//    Commit; Revert returns the whole tree to the last commit (objects
//    opened below it then answer STG_E_REVERTED). Creating over an existing
//    file (STGM_CREATE) also leaves its old bytes until the first Commit.
//  - Direct root: every change is written at Commit (of the root or of any
//    storage below it) and at the final Release of the last object of the
//    file, if anything changed since the last write.
//  - Sub-storages are not transactions of their own: their changes are part
//    of the root's tree at once; their Commit is the root's rule above and
//    their Revert does nothing.
// A new file is created with an empty compound file in it at once, so that
// its name is taken and it is a valid storage file from the start.
//
// Share modes are those of Windows (STGM_SHARE_*), across processes and
// within one (byte-range locks, see StorageFile.h); a conflicting open gives
// STG_E_SHAREVIOLATION. No share bits count as STGM_SHARE_DENY_NONE. A
// storage or stream opened without write access refuses changes with
// STG_E_ACCESSDENIED. Streams may be opened more than once.
//
// STGM_CONVERT (StgCreateDocfile, or StgOpenStorage of a file that is not a
// compound file) gives a storage whose stream "CONTENTS" holds the file's
// bytes, and STG_S_CONVERTED. Without write access the file itself stays as
// it is.
//
// Names compare without case as the compound file format orders them; at
// most 31 UTF-16 units, none of '/', '\', ':', '!' (else STG_E_INVALIDNAME).
// A '\' in a file path is a folder separator.
#include "platform/com/ComTypes.h"
#include "platform/com/Persist.h"

using SNB = OLECHAR**;

enum STGMOVE { STGMOVE_MOVE = 0, STGMOVE_COPY = 1, STGMOVE_SHALLOWCOPY = 2 };

struct IEnumSTATSTG : IUnknown {
  NIMBREL_IID("0000000D-0000-0000-C000-000000000046")
  // Names in the STATSTG records come from CoTaskMemAlloc.
  virtual HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;
};
inline constexpr IID IID_IEnumSTATSTG = IEnumSTATSTG::kIID;

struct IStorage : IUnknown {
  NIMBREL_IID("0000000B-0000-0000-C000-000000000046")
  virtual HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                               IStream** ppstm) = 0;
  virtual HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                             IStream** ppstm) = 0;
  virtual HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                IStorage** ppstg) = 0;
  virtual HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                              DWORD reserved, IStorage** ppstg) = 0;
  // Copies every element (and the class id) into pstgDest: streams there of
  // the same names are replaced, storages merged. Excluding IID_IStorage or
  // IID_IStream leaves out that kind; snbExclude names elements to leave out.
  virtual HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) = 0;
  virtual HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                DWORD grfFlags) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) = 0;
  virtual HRESULT DestroyElement(const OLECHAR* pwcsName) = 0;
  virtual HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) = 0;
  virtual HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                  const FILETIME* pmtime) = 0;
  virtual HRESULT SetClass(REFCLSID clsid) = 0;
  virtual HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
};
using LPSTORAGE = IStorage*;
inline constexpr IID IID_IStorage = IStorage::kIID;

// A null name creates a temporary file that is deleted on release. Without
// STGM_CREATE or STGM_CONVERT an existing file gives STG_E_FILEALREADYEXISTS.
HRESULT StgCreateDocfile(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);
// Errors: STG_E_FILENOTFOUND, STG_E_PATHNOTFOUND, STG_E_ACCESSDENIED,
// STG_E_SHAREVIOLATION, STG_E_INVALIDHEADER (not a compound file),
// STG_E_DOCFILECORRUPT (damaged), STG_E_INVALIDFLAG (STGM_CREATE).
HRESULT StgOpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                       DWORD reserved, IStorage** ppstgOpen);
// S_OK for a compound file, S_FALSE for another file, STG_E_FILENOTFOUND.
HRESULT StgIsStorageFile(const OLECHAR* pwcsName);

// ---------------------------------------------------------------- persistence

HRESULT ReadClassStg(IStorage* pStg, CLSID* pclsid);
HRESULT WriteClassStg(IStorage* pStg, REFCLSID rclsid);
// The class id as 16 bytes in the GUID's little-endian layout.
// A short stream gives STG_E_READFAULT.
HRESULT ReadClassStm(IStream* pStm, CLSID* pclsid);
HRESULT WriteClassStm(IStream* pStm, REFCLSID rclsid);
// The object's class id, then its own Save (clearing its dirty flag). A null
// object writes CLSID_NULL and answers S_FALSE.
HRESULT OleSaveToStream(IPersistStream* pPStm, IStream* pStm);
// Reads a class id, creates the object (CoCreateInstance, in-process),
// loads it with its IPersistStream and hands out the asked interface.
// CLSID_NULL (an empty slot): REGDB_E_CLASSNOTREG as no class is registered
// under it.
HRESULT OleLoadFromStream(IStream* pStm, REFIID iidInterface, void** ppvObj);
