#pragma once
// The SDK's records as Qt metatypes, so they travel in queued signals.

#include <QMetaType>

#include "nimbokit/include/nimbokit/nimbokit.h"

using KNimboSession = nimbokit::Session;
using KNimboFileInfo = nimbokit::FileInfoV3;

Q_DECLARE_METATYPE(KNimboSession)
Q_DECLARE_METATYPE(KNimboFileInfo)
