#pragma once
// The server base URL of the engine and the history viewer, and the debug switch that
// lets "qorwork.json" beside the program replace it.

#include <string>

namespace qorsync {

// Used when "qorwork.json" does not name the server.
constexpr char kBuiltInServerUrl[] = "https://drive.qorwork.com";

// The built-in URL, unless debugging is enabled and "qorwork.json" in the running
// program's folder parses, in which case its member "main" (a text, else empty).
std::string getServerUrl();

// Whether HKCU "SOFTWARE\Marbrook\QorWork" value "enable_debug" begins with '1' (its
// first UTF-16 unit; values over 4096 bytes are not read).
bool isDebugEnabled();

}  // namespace qorsync
