#pragma once
// Runtime internals: proxies, stubs and the requests and replies between them, built
// from the registered interface descriptions.

#include <memory>
#include <string>

#include "platform/com/channel.h"

namespace qor::comrt {

// Sends a request frame and waits for its reply, running incoming calls of the calling
// thread's apartment meanwhile. On S_OK `reply` holds the reply's body after the call id.
// CO_E_NOTINITIALIZED, RPC_E_DISCONNECTED or RPC_E_TIMEOUT otherwise.
[[nodiscard]] HRESULT roundTrip(const std::shared_ptr<Connection>& conn, uint64_t callId, const std::string& frame,
                                std::string* reply);

// Reads a Create or QueryInterface reply body ("i32 HRESULT, interface reference") and
// gives the object as `iid` in *out.
[[nodiscard]] HRESULT finishReferenceReply(const std::shared_ptr<Connection>& conn, const std::string& body,
                                           const IID& iid, void** out);

}  // namespace qor::comrt
