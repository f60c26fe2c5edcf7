#pragma once
// Base COM types shared by every module that speaks COM-style interfaces: HRESULT
// and its codes (values as Windows defines them, so that stored and logged codes
// agree), GUID with its registry text form, the IUnknown base and a small owning
// pointer.
//
// Contract: nothing here throws. Interfaces derived from IUnknown are reference
// counted; an object is created holding one reference and deletes itself when the
// last Release drops the count to zero.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qor {

using HRESULT = int32_t;

constexpr HRESULT makeHresult(uint32_t value) { return static_cast<HRESULT>(value); }

// Generic results.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = makeHresult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = makeHresult(0x80004002u);
constexpr HRESULT E_POINTER = makeHresult(0x80004003u);
constexpr HRESULT E_ABORT = makeHresult(0x80004004u);
constexpr HRESULT E_FAIL = makeHresult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = makeHresult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = makeHresult(0x80070005u);
constexpr HRESULT E_HANDLE = makeHresult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = makeHresult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = makeHresult(0x80070057u);
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = makeHresult(0x8007007Au);

// A Win32 error code as an HRESULT (0 stays S_OK).
constexpr HRESULT hresultFromWin32(uint32_t code) {
    return code == 0 ? S_OK : makeHresult(0x80070000u | (code & 0xFFFFu));
}

// Class, registration and activation results.
constexpr HRESULT CLASS_E_NOAGGREGATION = makeHresult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = makeHresult(0x80040111u);
constexpr HRESULT REGDB_E_READREGDB = makeHresult(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = makeHresult(0x80040151u);
constexpr HRESULT REGDB_E_CLASSNOTREG = makeHresult(0x80040154u);
constexpr HRESULT REGDB_E_IIDNOTREG = makeHresult(0x80040155u);
constexpr HRESULT SELFREG_E_TYPELIB = makeHresult(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = makeHresult(0x80040201u);
constexpr HRESULT CO_E_NOTINITIALIZED = makeHresult(0x800401F0u);
constexpr HRESULT CO_E_CLASSSTRING = makeHresult(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = makeHresult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = makeHresult(0x800401F9u);
constexpr HRESULT CO_E_OBJISREG = makeHresult(0x800401FBu);
constexpr HRESULT CO_E_OBJNOTREG = makeHresult(0x800401FCu);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = makeHresult(0x80080005u);
constexpr HRESULT TYPE_E_REGISTRYACCESS = makeHresult(0x8002801Cu);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = makeHresult(0x8002801Du);

// Remote-call results.
constexpr HRESULT RPC_E_CALL_REJECTED = makeHresult(0x80010001u);
constexpr HRESULT RPC_E_SERVERFAULT = makeHresult(0x80010105u);
constexpr HRESULT RPC_E_CHANGED_MODE = makeHresult(0x80010106u);
constexpr HRESULT RPC_E_DISCONNECTED = makeHresult(0x80010108u);
constexpr HRESULT RPC_E_TIMEOUT = makeHresult(0x8001011Fu);

// Structured-storage results.
constexpr HRESULT STG_E_INVALIDFUNCTION = makeHresult(0x80030001u);
constexpr HRESULT STG_E_FILENOTFOUND = makeHresult(0x80030002u);
constexpr HRESULT STG_E_PATHNOTFOUND = makeHresult(0x80030003u);
constexpr HRESULT STG_E_TOOMANYOPENFILES = makeHresult(0x80030004u);
constexpr HRESULT STG_E_ACCESSDENIED = makeHresult(0x80030005u);
constexpr HRESULT STG_E_INVALIDHANDLE = makeHresult(0x80030006u);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = makeHresult(0x80030008u);
constexpr HRESULT STG_E_INVALIDPOINTER = makeHresult(0x80030009u);
constexpr HRESULT STG_E_NOMOREFILES = makeHresult(0x80030012u);
constexpr HRESULT STG_E_SEEKERROR = makeHresult(0x80030019u);
constexpr HRESULT STG_E_WRITEFAULT = makeHresult(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = makeHresult(0x8003001Eu);
constexpr HRESULT STG_E_SHAREVIOLATION = makeHresult(0x80030020u);
constexpr HRESULT STG_E_LOCKVIOLATION = makeHresult(0x80030021u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = makeHresult(0x80030050u);
constexpr HRESULT STG_E_INVALIDPARAMETER = makeHresult(0x80030057u);
constexpr HRESULT STG_E_MEDIUMFULL = makeHresult(0x80030070u);
constexpr HRESULT STG_E_INVALIDHEADER = makeHresult(0x800300FBu);
constexpr HRESULT STG_E_INVALIDNAME = makeHresult(0x800300FCu);
constexpr HRESULT STG_E_UNKNOWN = makeHresult(0x800300FDu);
constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = makeHresult(0x800300FEu);
constexpr HRESULT STG_E_INVALIDFLAG = makeHresult(0x800300FFu);
constexpr HRESULT STG_E_INUSE = makeHresult(0x80030100u);
constexpr HRESULT STG_E_NOTCURRENT = makeHresult(0x80030101u);
constexpr HRESULT STG_E_REVERTED = makeHresult(0x80030102u);
constexpr HRESULT STG_E_CANTSAVE = makeHresult(0x80030103u);
constexpr HRESULT STG_E_DOCFILECORRUPT = makeHresult(0x80030109u);
constexpr HRESULT STG_E_DOCFILETOOLARGE = makeHresult(0x80030111u);

}  // namespace qor

#define SUCCEEDED(hr) (static_cast<::qor::HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<::qor::HRESULT>(hr) < 0)

namespace qor {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Byte-wise order, for use as a map key.
bool operator<(const GUID& a, const GUID& b);

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr CLSID CLSID_NULL = GUID_NULL;

// Registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, 38 units.
std::u16string guidToString(const GUID& guid);
std::string guidToString8(const GUID& guid);
// Parses the registry form (braces required, hex digits of either case, nothing
// before or after). Returns false and leaves *out untouched on any other input.
[[nodiscard]] bool parseGuid(std::u16string_view text, GUID* out);
[[nodiscard]] bool parseGuid(std::string_view text, GUID* out);

// The 16 bytes of the on-disk (little-endian) form, as compound files and
// marshalled data store a GUID.
void guidToBytes(const GUID& guid, uint8_t out[16]);
GUID guidFromBytes(const uint8_t in[16]);

class IUnknown {
public:
    // S_OK and *out holding an added reference when the object implements iid;
    // E_NOINTERFACE and *out = nullptr otherwise; E_POINTER for a null out.
    [[nodiscard]] virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    // Return the new reference count (for diagnostics only).
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IClassFactory : public IUnknown {
public:
    // Creates an object and answers it as `iid` in *out. A non-null `outer` asks for
    // aggregation, which no class here supports: CLASS_E_NOAGGREGATION.
    [[nodiscard]] virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
    // Keeps the server running while locked; the runtime never calls it by itself.
    [[nodiscard]] virtual HRESULT LockServer(bool lock) = 0;
};

constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Owns one reference to an interface. Not thread safe by itself; the reference
// count it drives is the object's own.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Adopts a reference the caller already owns (e.g. a fresh out-parameter).
    static ComPtr adopt(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_) p_->Release();
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Releases what is held and gives the slot for an out-parameter.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    // Gives up ownership without releasing.
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

}  // namespace qor
