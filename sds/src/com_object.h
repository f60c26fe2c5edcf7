#pragma once
// The library's COM-style objects count references with the platform's kit: created with
// one reference, deleted by the last Release; answer() writes QueryInterface.

#include "platform/com/object.h"

namespace sds {

template <class Interface>
using KCountObject = qor::ComObject<Interface>;

}  // namespace sds
