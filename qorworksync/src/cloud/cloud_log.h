#pragma once
// Log seam of the cloud code. The engine builds it with its log; a program that
// compiles these sources without the engine log (the history viewer) defines
// QORSYNC_CLOUD_NO_LOG, which drops every line but keeps the format checks.

#ifdef QORSYNC_CLOUD_NO_LOG

inline void cloudLogNothing(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void cloudLogNothing(const char*, ...) {}

#define CLOUD_LOG_DEBUG(...) cloudLogNothing(__VA_ARGS__)
#define CLOUD_LOG_INFO(...) cloudLogNothing(__VA_ARGS__)
#define CLOUD_LOG_ERROR(...) cloudLogNothing(__VA_ARGS__)

#else

#include "qorworksync/src/logger.h"

#define CLOUD_LOG_DEBUG(...) SYNC_LOG_DEBUG(__VA_ARGS__)
#define CLOUD_LOG_INFO(...) SYNC_LOG_INFO(__VA_ARGS__)
#define CLOUD_LOG_ERROR(...) SYNC_LOG_ERROR(__VA_ARGS__)

#endif
