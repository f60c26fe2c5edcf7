#pragma once
// Exports of libqorgate.so, the login hooks the client calls by name.
//
// Every hook takes a NUL-terminated UTF-16 JSON text in a buffer of `capacity` UTF-16
// units that the caller owns, and returns 0 for success. No hook writes into the buffer
// or reads it after returning; a null buffer or a capacity of 0 or less counts as an
// empty text. Hooks never throw and never block the caller on the network.
//
// AfterLogin: reads "user_id" and "company_id" (64-bit integers), "version" and "host"
// (texts; a missing member or one of another type counts as 0 or empty) and, on a worker
// thread of its own, sends the installation report once per user to the service at
// "host" ("https://server[:port]" or "http://...") and records it under
// HKCU\Software\Marbrook\QorWork\report. The outcome shows only in the log
// ($XDG_DATA_HOME/qorwork/qorgate.log, written only when that folder exists).
// OnUnistall: removes that key with everything below it.
// The others succeed without doing anything.

extern "C" {

int AfterLogin(char16_t* json, int capacity);
int AfterLogout(char16_t* json, int capacity);
int AutoLogin(char16_t* json, int capacity);
int AutoLoginFailed(char16_t* json, int capacity);
int BeforeLogin(char16_t* json, int capacity);
int BeforeLogout(char16_t* json, int capacity);
int OnInstall(char16_t* json, int capacity);
int OnUnistall(char16_t* json, int capacity);
int ReadTokenInfo(char16_t* json, int capacity);

}  // extern "C"
