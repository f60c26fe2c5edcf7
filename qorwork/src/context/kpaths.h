#pragma once
// KPaths: the client's folders and files, as KContext answers them to every part of the
// client. Any thread.

#include <QString>

namespace KPaths {

// The Qt data location.
QString DataLocation();
// The browser engine's cache: the data location + "/QorWork/User Data", native separators.
QString CachePath();
// The network access object's disk cache: the data location + "/NetworkCache", native separators.
QString NetworkCachePath();
// "debug.log" in the data location.
QString LogFilePath();
// The translations: "locales" beside the program.
QString LocalesPath();
// The user's desktop folder, native separators.
QString DefaultDownloadPath();

}  // namespace KPaths
