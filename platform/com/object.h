#pragma once
// The parts every COM object and server repeats: reference counting and QueryInterface
// over a list of interfaces (ComObject), a server's count of live objects and locks
// (ModuleCount, ModuleLock), and class objects (ClassFactory, LibraryClassFactory).
// Header only; nothing here throws. Reference counts and module counts are atomic, so
// an object may be released on any thread.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <tuple>

#include "platform/com/comtypes.h"

namespace qor {

// Implements AddRef and Release for a class deriving from every one of `Interfaces`:
// the last Release deletes the object. The class writes its QueryInterface with answer().
template <class First, class... Others>
class ComObject : public First, public Others... {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        const uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // An object starts with one reference, its creator's. Classes whose creators take
    // the first reference with AddRef pass 0.
    explicit ComObject(uint32_t references = 1) : refs_(references) {}
    ~ComObject() override = default;

    template <class Interface>
    struct IdsOf {
        using List = std::initializer_list<IID>;
    };

    // QueryInterface's answer. Each list holds the ids the interface in the same place
    // of the class's list answers to (its own and its bases' but IUnknown); IUnknown is
    // answered with the first interface. S_OK with a reference added, E_NOINTERFACE with
    // *out null, or E_POINTER for a null `out`.
    HRESULT answer(const IID& iid, void** out, typename IdsOf<First>::List firstIds,
                   typename IdsOf<Others>::List... otherIds) {
        if (!out) return E_POINTER;
        void* found = iid == IID_IUnknown ? static_cast<First*>(this) : as<First>(firstIds, iid);
        ((found = found ? found : as<Others>(otherIds, iid)), ...);
        *out = found;
        if (!found) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

private:
    // This object as Interface when `ids` hold `iid`, else null.
    template <class Interface>
    void* as(std::initializer_list<IID> ids, const IID& iid) {
        for (const IID& id : ids) {
            if (id == iid) return static_cast<Interface*>(this);
        }
        return nullptr;
    }

    std::atomic<uint32_t> refs_;
};

// Answers a new object as `iid` in *out and drops the creator's reference, so an object
// refused by its own QueryInterface is freed. `object` holds one reference, or is null
// when it could not be made (E_OUTOFMEMORY).
template <class T>
[[nodiscard]] HRESULT answerNew(T* object, const IID& iid, void** out) {
    if (!out) {
        if (object) object->Release();
        return E_POINTER;
    }
    *out = nullptr;
    if (!object) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// A server's count of its live objects and server locks. Each library or program keeps
// its own; a library may be unloaded while its count is zero.
class ModuleCount {
public:
    void add() { ++count_; }
    // Returns the count left.
    int32_t remove() { return --count_; }
    int32_t value() const { return count_.load(); }
    // DllCanUnloadNow's answer: S_FALSE while anything counts, else S_OK.
    [[nodiscard]] HRESULT canUnloadNow() const { return value() > 0 ? S_FALSE : S_OK; }

private:
    std::atomic<int32_t> count_{0};
};

// Counts its owner in a module count for the owner's life.
class ModuleLock {
public:
    explicit ModuleLock(ModuleCount& count) : count_(count) { count_.add(); }
    ~ModuleLock() { count_.remove(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    ModuleCount& count_;
};

// The class object of T. CreateInstance refuses aggregation (CLASS_E_NOAGGREGATION) and
// answers a new object of create() as the interface asked for; a derived class says how
// objects are made and what a server lock does.
template <class T>
class ClassFactory : public ComObject<IClassFactory> {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override { return answer(iid, out, {IID_IClassFactory}); }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        T* object = nullptr;
        const HRESULT made = create(&object);
        if (FAILED(made)) return made;
        return answerNew(object, iid, out);
    }

protected:
    using ComObject<IClassFactory>::ComObject;

    // Stores a new object holding one reference (S_OK), or fails with what stopped it.
    [[nodiscard]] virtual HRESULT create(T** object) = 0;
};

// The class object of an in-process server library: each object is T(args...), and the
// factory itself and every server lock count in the library's module count, so the
// library stays loaded while a client holds either.
template <class T, class... Args>
class LibraryClassFactory final : public ClassFactory<T> {
public:
    explicit LibraryClassFactory(ModuleCount& module, Args... args)
        : module_(module), alive_(module), args_(std::move(args)...) {}

    HRESULT LockServer(bool lock) override {
        if (lock) module_.add();
        else module_.remove();
        return S_OK;
    }

private:
    HRESULT create(T** object) override {
        *object = std::apply([](const Args&... args) { return new (std::nothrow) T(args...); }, args_);
        return *object ? S_OK : E_OUTOFMEMORY;
    }

    ModuleCount& module_;
    ModuleLock alive_;
    std::tuple<Args...> args_;
};

}  // namespace qor
