#pragma once
// Reference counting shared by the storage objects. Internal to qorplat_storage.

#include <atomic>
#include <initializer_list>

#include "platform/com/comtypes.h"

namespace qor {
namespace storage_detail {

// Implements AddRef/Release of Interface; the object starts with one reference.
template <class Interface>
class RefCounted : public Interface {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // QueryInterface for objects whose every interface is Interface or one of its
    // bases (single inheritance: the same pointer answers them all).
    HRESULT queryFor(const IID& iid, void** out, std::initializer_list<IID> answered) {
        if (!out) return E_POINTER;
        for (const IID& candidate : answered) {
            if (candidate == iid) {
                AddRef();
                *out = static_cast<Interface*>(this);
                return S_OK;
            }
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<uint32_t> refs_{1};
};

}  // namespace storage_detail
}  // namespace qor
