#pragma once
// Reference counting shared by the library's COM-style objects: created with
// one reference, deleted by the last Release.

#include <atomic>
#include <cstdint>

#include "platform/com/comtypes.h"

namespace sds {

template <class Interface>
class KCountObject : public Interface {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        uint32_t n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    // Answers IUnknown and the listed interface ids with this object.
    qor::HRESULT answer(const qor::IID& iid, void** out, std::initializer_list<qor::IID> ids) {
        if (!out) return qor::E_POINTER;
        *out = nullptr;
        if (iid == qor::IID_IUnknown) {
            *out = static_cast<Interface*>(this);
        } else {
            for (const qor::IID& id : ids) {
                if (iid == id) *out = static_cast<Interface*>(this);
            }
        }
        if (!*out) return qor::E_NOINTERFACE;
        AddRef();
        return qor::S_OK;
    }

    ~KCountObject() override = default;

private:
    std::atomic<uint32_t> refs_{1};
};

}  // namespace sds
