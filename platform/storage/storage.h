#pragma once
// Structured storage: compound files ("docfiles") made of named storages and
// streams, with the Windows interfaces IStorage, IStream and ILockBytes. The file
// format is the published compound-file binary format: version 3 (512-byte
// sectors) is written, version 4 (4096-byte sectors) only when a stream is larger
// than 2 GiB; both are read.
//
// Model: opening a compound file reads its whole tree into memory. Changes reach
// the backing file or lock bytes when the root storage is written as a whole:
//   - direct mode (no STGM_TRANSACTED): on Commit of the root storage and on its
//     last Release;
//   - transacted mode: on Commit of the root storage only. Revert, and the last
//     Release without Commit, drop every change since the last Commit.
// Commit of a stream or of a direct-mode sub-storage writes nothing by itself.
// The tree stays in memory while open and a write builds the whole file image
// first, so the size of a compound file is bounded by memory.
// A transacted sub-storage keeps its changes apart until its own Commit hands them
// to its parent (which then still needs its own Commit when transacted itself).
// After the root storage is released, every element opened from it answers
// STG_E_REVERTED. Elements opened from a transacted storage that is then reverted
// are detached: they keep working on data that is no longer part of the tree.
//
// Names: UTF-16, 1 to 31 units, without '/', '\\', ':' or '!'; others give
// STG_E_INVALIDNAME. Within a storage, names are unique regardless of case
// (A-Z and the common Latin, Greek and Cyrillic letters compare as upper case).
//
// Modes (grfMode): the STGM_* values below, as Windows defines them. Streams and
// sub-storages must be created and opened with STGM_SHARE_EXCLUSIVE, otherwise
// STG_E_INVALIDFLAG; an element cannot be opened for writing from a read-only
// parent (STG_E_ACCESSDENIED). Sharing modes of a root storage are accepted and
// not enforced between processes. Opening an element that is already open is
// allowed; both objects see the same data.
//
// Threads: an object and everything opened from the same root storage are used
// by one thread at a time (REQUIRES: external synchronization). Reference counts
// are atomic.
//
// Sizes: Read/Write counts are 32-bit as in Windows; stream sizes and positions
// are 64-bit. Running out of memory gives STG_E_INSUFFICIENTMEMORY or
// STG_E_MEDIUMFULL, never an exception.
//
// Reading is bounded by the size of the file: chains with cycles, sector numbers
// past the end, counts larger than the file, malformed directory entries and
// storages nested more than 256 deep give STG_E_INVALIDHEADER (the header) or
// STG_E_DOCFILECORRUPT (anything else).

#include <cstdint>

#include "platform/com/comtypes.h"

namespace qor {

// 100-nanosecond intervals since 1601-01-01 UTC.
using FILETIME = uint64_t;

// A null-terminated array of null-terminated names; a null SNB names nothing.
using SNB = const char16_t* const*;

// Access.
constexpr uint32_t STGM_READ = 0x00000000;
constexpr uint32_t STGM_WRITE = 0x00000001;
constexpr uint32_t STGM_READWRITE = 0x00000002;
// Sharing.
constexpr uint32_t STGM_SHARE_DENY_NONE = 0x00000040;
constexpr uint32_t STGM_SHARE_DENY_READ = 0x00000030;
constexpr uint32_t STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr uint32_t STGM_SHARE_EXCLUSIVE = 0x00000010;
// Transactions.
constexpr uint32_t STGM_DIRECT = 0x00000000;
constexpr uint32_t STGM_TRANSACTED = 0x00010000;
constexpr uint32_t STGM_PRIORITY = 0x00040000;
constexpr uint32_t STGM_NOSCRATCH = 0x00100000;
constexpr uint32_t STGM_NOSNAPSHOT = 0x00200000;
constexpr uint32_t STGM_SIMPLE = 0x08000000;
constexpr uint32_t STGM_DIRECT_SWMR = 0x00400000;
// Creation.
constexpr uint32_t STGM_FAILIFTHERE = 0x00000000;
constexpr uint32_t STGM_CREATE = 0x00001000;
constexpr uint32_t STGM_CONVERT = 0x00020000;
constexpr uint32_t STGM_DELETEONRELEASE = 0x04000000;

// Commit flags. Every combination commits the same way; other bits give
// STG_E_INVALIDFLAG.
constexpr uint32_t STGC_DEFAULT = 0;
constexpr uint32_t STGC_OVERWRITE = 1;
constexpr uint32_t STGC_ONLYIFCURRENT = 2;
constexpr uint32_t STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4;
constexpr uint32_t STGC_CONSOLIDATE = 8;

// STATSTG::type.
constexpr uint32_t STGTY_STORAGE = 1;
constexpr uint32_t STGTY_STREAM = 2;
constexpr uint32_t STGTY_LOCKBYTES = 3;
constexpr uint32_t STGTY_PROPERTY = 4;

// Seek origins.
constexpr uint32_t STREAM_SEEK_SET = 0;
constexpr uint32_t STREAM_SEEK_CUR = 1;
constexpr uint32_t STREAM_SEEK_END = 2;

// Stat flags.
constexpr uint32_t STATFLAG_DEFAULT = 0;
constexpr uint32_t STATFLAG_NONAME = 1;
constexpr uint32_t STATFLAG_NOOPEN = 2;

// MoveElementTo flags.
constexpr uint32_t STGMOVE_MOVE = 0;
constexpr uint32_t STGMOVE_COPY = 1;

// The record Stat and enumerators fill. The name is owned text (Windows hands a
// task-memory string instead); it is empty with STATFLAG_NONAME.
struct STATSTG {
    std::u16string pwcsName;
    uint32_t type = 0;
    uint64_t cbSize = 0;
    FILETIME mtime = 0;
    FILETIME ctime = 0;
    FILETIME atime = 0;
    uint32_t grfMode = 0;
    uint32_t grfLocksSupported = 0;
    CLSID clsid = CLSID_NULL;
    uint32_t grfStateBits = 0;
    uint32_t reserved = 0;
};

class ISequentialStream : public IUnknown {
public:
    // Reads up to cb bytes at the position and advances it. Reading at or past the
    // end gives S_OK with 0 bytes. pcbRead may be null.
    [[nodiscard]] virtual HRESULT Read(void* pv, uint32_t cb, uint32_t* pcbRead) = 0;
    // Writes cb bytes at the position (growing the stream, gap filled with zeros)
    // and advances it. STG_E_ACCESSDENIED on a read-only stream. pcbWritten may be
    // null.
    [[nodiscard]] virtual HRESULT Write(const void* pv, uint32_t cb, uint32_t* pcbWritten) = 0;
};

class IStream : public ISequentialStream {
public:
    // Moves the position; the result must not be negative (STG_E_INVALIDFUNCTION,
    // position unchanged). Seeking past the end is allowed. plibNewPosition may be
    // null.
    [[nodiscard]] virtual HRESULT Seek(int64_t dlibMove, uint32_t dwOrigin, uint64_t* plibNewPosition) = 0;
    // Grows (with zeros) or shrinks the stream; the position is unchanged.
    [[nodiscard]] virtual HRESULT SetSize(uint64_t libNewSize) = 0;
    // Copies up to cb bytes from the position into pstm at its position, advancing
    // both. Either count pointer may be null.
    [[nodiscard]] virtual HRESULT CopyTo(IStream* pstm, uint64_t cb, uint64_t* pcbRead, uint64_t* pcbWritten) = 0;
    // Element streams are never transacted: Commit checks the flags and Revert
    // does nothing; the data reaches the file with the root storage.
    [[nodiscard]] virtual HRESULT Commit(uint32_t grfCommitFlags) = 0;
    [[nodiscard]] virtual HRESULT Revert() = 0;
    // STG_E_INVALIDFUNCTION: region locking is not supported.
    [[nodiscard]] virtual HRESULT LockRegion(uint64_t libOffset, uint64_t cb, uint32_t dwLockType) = 0;
    [[nodiscard]] virtual HRESULT UnlockRegion(uint64_t libOffset, uint64_t cb, uint32_t dwLockType) = 0;
    // type STGTY_STREAM, cbSize, grfMode as opened, name unless STATFLAG_NONAME.
    [[nodiscard]] virtual HRESULT Stat(STATSTG* pstatstg, uint32_t grfStatFlag) = 0;
    // A second object on the same data with its own position, starting at this
    // one's position.
    [[nodiscard]] virtual HRESULT Clone(IStream** ppstm) = 0;
};

class IEnumSTATSTG : public IUnknown {
public:
    // Fills up to celt records; S_OK when celt were given, S_FALSE when fewer
    // (including none at the end). pceltFetched may be null only when celt is 1.
    [[nodiscard]] virtual HRESULT Next(uint32_t celt, STATSTG* rgelt, uint32_t* pceltFetched) = 0;
    // S_FALSE when fewer than celt elements were left to skip.
    [[nodiscard]] virtual HRESULT Skip(uint32_t celt) = 0;
    [[nodiscard]] virtual HRESULT Reset() = 0;
    [[nodiscard]] virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;
};

class IStorage : public IUnknown {
public:
    // Creates a stream. An existing element of that name gives
    // STG_E_FILEALREADYEXISTS, unless grfMode has STGM_CREATE: then it is replaced
    // by the new empty stream. reserved1/reserved2 must be 0.
    [[nodiscard]] virtual HRESULT CreateStream(const char16_t* pwcsName, uint32_t grfMode, uint32_t reserved1,
                                               uint32_t reserved2, IStream** ppstm) = 0;
    // Opens an existing stream (STG_E_FILENOTFOUND when absent or a storage).
    // reserved1 must be null, reserved2 0.
    [[nodiscard]] virtual HRESULT OpenStream(const char16_t* pwcsName, void* reserved1, uint32_t grfMode,
                                             uint32_t reserved2, IStream** ppstm) = 0;
    // As CreateStream, for a sub-storage.
    [[nodiscard]] virtual HRESULT CreateStorage(const char16_t* pwcsName, uint32_t grfMode, uint32_t reserved1,
                                                uint32_t reserved2, IStorage** ppstg) = 0;
    // Opens an existing sub-storage (STG_E_FILENOTFOUND when absent or a stream).
    // pstgPriority and snbExclude must be null, reserved 0.
    [[nodiscard]] virtual HRESULT OpenStorage(const char16_t* pwcsName, IStorage* pstgPriority, uint32_t grfMode,
                                              SNB snbExclude, uint32_t reserved, IStorage** ppstg) = 0;
    // Copies every element of this storage, its class id and state bits into
    // pstgDest. Same-named streams in the destination are replaced; same-named
    // storages are merged. Excluded: every stream when rgiidExclude holds
    // IID_IStream, every sub-storage when it holds IID_IStorage, and the
    // top-level elements named in snbExclude. Copying into itself or into one of
    // its own descendants copies the tree as it was before the call.
    [[nodiscard]] virtual HRESULT CopyTo(uint32_t ciidExclude, const IID* rgiidExclude, SNB snbExclude,
                                         IStorage* pstgDest) = 0;
    // Copies (STGMOVE_COPY) or moves (STGMOVE_MOVE) one element into pstgDest
    // under pwcsNewName, replacing what has that name there.
    [[nodiscard]] virtual HRESULT MoveElementTo(const char16_t* pwcsName, IStorage* pstgDest,
                                                const char16_t* pwcsNewName, uint32_t grfFlags) = 0;
    // Root storage: writes the whole tree to the backing store. Transacted
    // sub-storage: hands its changes to its parent. Direct sub-storage: nothing to
    // do. Flags must be a combination of STGC_* values (STG_E_INVALIDFLAG
    // otherwise); a read-only storage commits nothing and succeeds.
    [[nodiscard]] virtual HRESULT Commit(uint32_t grfCommitFlags) = 0;
    // Transacted: drops changes since the last Commit. Direct: does nothing.
    [[nodiscard]] virtual HRESULT Revert() = 0;
    // Enumerates the direct children in name order. The reserved arguments must be
    // 0/null. The enumerator holds a snapshot taken at this call.
    [[nodiscard]] virtual HRESULT EnumElements(uint32_t reserved1, void* reserved2, uint32_t reserved3,
                                               IEnumSTATSTG** ppenum) = 0;
    // Removes a child with everything below it (STG_E_FILENOTFOUND when absent).
    [[nodiscard]] virtual HRESULT DestroyElement(const char16_t* pwcsName) = 0;
    // STG_E_FILENOTFOUND when the old name is absent, STG_E_FILEALREADYEXISTS
    // when the new name is taken by another element.
    [[nodiscard]] virtual HRESULT RenameElement(const char16_t* pwcsOldName, const char16_t* pwcsNewName) = 0;
    // A null name sets this storage's own times. Null times are left unchanged;
    // the access time is not kept. Compound files store times of storages only.
    [[nodiscard]] virtual HRESULT SetElementTimes(const char16_t* pwcsName, const FILETIME* pctime,
                                                  const FILETIME* patime, const FILETIME* pmtime) = 0;
    [[nodiscard]] virtual HRESULT SetClass(const CLSID& clsid) = 0;
    [[nodiscard]] virtual HRESULT SetStateBits(uint32_t grfStateBits, uint32_t grfMask) = 0;
    // type STGTY_STORAGE, clsid, state bits, times, grfMode as opened, and unless
    // STATFLAG_NONAME the name (for a root storage: the lock bytes' name, that is
    // the path of a file and empty for memory).
    [[nodiscard]] virtual HRESULT Stat(STATSTG* pstatstg, uint32_t grfStatFlag) = 0;
};

// Byte array under a compound file. Offsets are 64-bit.
class ILockBytes : public IUnknown {
public:
    // Reads up to cb bytes at ulOffset; at or past the end, S_OK with 0 bytes.
    [[nodiscard]] virtual HRESULT ReadAt(uint64_t ulOffset, void* pv, uint32_t cb, uint32_t* pcbRead) = 0;
    // Writes cb bytes at ulOffset, growing the array (gap filled with zeros).
    [[nodiscard]] virtual HRESULT WriteAt(uint64_t ulOffset, const void* pv, uint32_t cb,
                                          uint32_t* pcbWritten) = 0;
    [[nodiscard]] virtual HRESULT Flush() = 0;
    [[nodiscard]] virtual HRESULT SetSize(uint64_t cb) = 0;
    // STG_E_INVALIDFUNCTION: region locking is not supported.
    [[nodiscard]] virtual HRESULT LockRegion(uint64_t libOffset, uint64_t cb, uint32_t dwLockType) = 0;
    [[nodiscard]] virtual HRESULT UnlockRegion(uint64_t libOffset, uint64_t cb, uint32_t dwLockType) = 0;
    // type STGTY_LOCKBYTES and cbSize; the name is empty for memory lock bytes and
    // the path for file lock bytes.
    [[nodiscard]] virtual HRESULT Stat(STATSTG* pstatstg, uint32_t grfStatFlag) = 0;
};

constexpr IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IStorage = {0x0000000B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_ILockBytes = {0x0000000A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IEnumSTATSTG = {0x0000000D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Creates a compound file at a local path (UTF-16) and opens its root storage.
// grfMode: STGM_CREATE replaces an existing file, otherwise an existing file gives
// STG_E_FILEALREADYEXISTS. The empty compound file is written at once. Write
// access is required (STG_E_INVALIDFLAG otherwise). STG_E_PATHNOTFOUND when the
// folder does not exist, STG_E_ACCESSDENIED when it cannot be written.
// reserved must be 0.
[[nodiscard]] HRESULT StgCreateDocfile(const char16_t* pwcsName, uint32_t grfMode, uint32_t reserved,
                                       IStorage** ppstgOpen);
// As StgCreateDocfile, on lock bytes: their content is replaced by an empty
// compound file at once (STGM_CREATE is implied).
[[nodiscard]] HRESULT StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, uint32_t grfMode, uint32_t reserved,
                                                   IStorage** ppstgOpen);
// Opens the root storage of an existing compound file. STG_E_FILENOTFOUND when
// the file does not exist, STG_E_ACCESSDENIED when it cannot be opened as asked,
// STG_E_INVALIDHEADER / STG_E_DOCFILECORRUPT when it is not a valid compound
// file. pstgPriority and snbExclude must be null; reserved 0.
[[nodiscard]] HRESULT StgOpenStorage(const char16_t* pwcsName, IStorage* pstgPriority, uint32_t grfMode,
                                     SNB snbExclude, uint32_t reserved, IStorage** ppstgOpen);
[[nodiscard]] HRESULT StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, uint32_t grfMode,
                                                 SNB snbExclude, uint32_t reserved, IStorage** ppstgOpen);
// S_OK when the file / lock bytes start with a compound-file header, S_FALSE when
// not, STG_E_FILENOTFOUND when the file does not exist.
[[nodiscard]] HRESULT StgIsStorageFile(const char16_t* pwcsName);
[[nodiscard]] HRESULT StgIsStorageILockBytes(ILockBytes* plkbyt);

// Memory lock bytes over a growable buffer, starting as a copy of size bytes at
// data (data may be null when size is 0).
[[nodiscard]] HRESULT createMemoryLockBytes(const void* data, uint64_t size, ILockBytes** out);
// File lock bytes over a local path. grfMode: access as STGM_READ/WRITE/READWRITE;
// STGM_CREATE creates or truncates the file, otherwise it must exist
// (STG_E_FILENOTFOUND).
[[nodiscard]] HRESULT createFileLockBytes(const char16_t* path, uint32_t grfMode, ILockBytes** out);

// Creates the stream `name` in a storage of this library (replacing an element
// of that name) holding the whole of `source`, without copying it: a clone of
// `source` is kept and read when the compound file is written. `source` must
// not change while the storage holds it; opening the element copies the bytes
// in. S_FALSE, creating nothing, when the bytes cannot stay in `source` (another
// storage, fewer than 4096 bytes, a source without Clone): copy them instead.
[[nodiscard]] HRESULT CreateStreamOnSource(IStorage* storage, const char16_t* name, IStream* source);

// A plain growable in-memory stream (STGM_READWRITE), starting empty.
[[nodiscard]] HRESULT createMemoryStream(IStream** out);

}  // namespace qor
