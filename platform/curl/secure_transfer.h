#pragma once
// The TLS and socket set-up every libcurl client of the suite shares.

#include <curl/curl.h>

namespace qor {

// Sets on `curl`, before its transfer starts:
// - peer and host name verification;
// - trust in the system store plus, when env QOR_CA_BUNDLE is set and not empty, the PEM
//   certificates of the file it names (added, never instead of the system's). Both are
//   parsed once per process into one certificate store that every TLS context shares
//   (so a new connection costs no parsing), and again only when the variable names
//   another file. When that file cannot be read, the transfer's
//   TLS connections fail with CURLE_SSL_CACERT_BADFILE (plain HTTP is unaffected), and
//   the file is tried again by the next call;
// - sockets opened close-on-exec, so a program started meanwhile does not inherit a
//   connection.
// Owns CURLOPT_SSL_VERIFYPEER/VERIFYHOST, CURLOPT_CAINFO, CURLOPT_CAPATH,
// CURLOPT_SSL_CTX_FUNCTION/DATA and CURLOPT_OPENSOCKETFUNCTION: callers set none of them. Protocols, time limits and
// the like stay with the caller.
// Returns CURLE_OK, or the code of an option the library refused (the handle must then
// not be used for a transfer).
// Thread-safe; QOR_CA_BUNDLE is read with getenv, so it is not changed while other
// threads run.
CURLcode setSecureTransferOptions(CURL* curl);

}  // namespace qor
