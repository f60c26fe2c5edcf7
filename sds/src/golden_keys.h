#pragma once
// Golden keys: the process-wide list of RSA private keys that can regain a
// document's secret key from its golden-key ticket and that sign log data.
// The list is kept in ascending order of the modulus with no two keys sharing
// one; a key's position is its index in a ticket.
// REQUIRES: external synchronisation; callers use the list from one thread at a time.
//
// Ticket bytes (Base64-decoded "GoldenKeyTicket"): parts "<decimal L>:<L Base64
// chars>" back to back; part i is RSA-OAEP (SHA-1) ciphertext of piece i of the
// secret key under key i.

#include <string>
#include <string_view>

namespace sds {

// Loads an unencrypted RSA private key in PKCS#1 ("RSA PRIVATE KEY") or PKCS#8
// ("PRIVATE KEY") PEM form. True also when an equal key is already held.
// False for a missing file, another or an encrypted PEM object, or a malformed key.
bool AddRsaPrivateKeyFromPem(const std::string& pathUtf8);
void ClearAllRsaPrivateKeys();

// Concatenates the decrypted pieces of the ticket. False when no key is
// loaded, the part count differs from the key count, or a part does not decrypt.
bool RecoverKeyFromGoldenkey(std::string_view ticketBytes, std::string* key);

// Base64 of the RSASSA-PKCS1-v1_5 (SHA-1) signature, by the first key, of the
// lower-case hex text of the data. False when no key is loaded or signing fails.
bool SignGoldenkeyLogData(std::string_view dataUtf8, std::string* signatureBase64);

}  // namespace sds
