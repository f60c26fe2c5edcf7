#pragma once
// Content encryption of a security document. The content stream holds the
// plain size as a 64-bit little-endian value, then the plain bytes in 4096-byte
// segments, each AES-CBC encrypted under the content key of the encryption
// information with its own IV; the last segment is zero-extended to a multiple
// of 16 before encryption. Plain sizes are limited to 32 bits.

#include <string>

#include "platform/storage/storage.h"

namespace sds {

constexpr uint32_t kSegmentSize = 4096;

enum EncryptResult { kEncryptOk = 4, kEncryptFailed = 5 };
enum DecryptResult { kDecryptOk = 0, kDecryptBadInfo = 1, kDecryptBadPassword = 2, kDecryptStreamError = 3 };

// Encrypts the whole plain stream (from its start) under a new encryption
// record for the password, writing content and record at the current positions
// of the two output streams.
[[nodiscard]] int EncryptDocumentWithPassword(qor::IStream* plain, qor::IStream* content, qor::IStream* info,
                                              const std::u16string& password);

// Decrypts content (from its start) into the target at the target's position;
// the two do not share storage (paged streams are read and written in place).
// Nothing is written for a bad record or password. kDecryptStreamError for a
// content stream that is cut short, holds a plain size above 32 bits, or a
// target write that fails.
[[nodiscard]] int DecryptDocumentToStream(qor::IStream* content, qor::IStream* info, qor::IStream* target,
                                          const std::u16string& password);

}  // namespace sds
