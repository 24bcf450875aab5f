// Named result codes used across modules. One signed number space shared
// with the daemon; the texts live in control/result_codes.cc.
#pragma once

#include <cstdint>

constexpr int32_t RC_OK = 0;
constexpr int32_t RC_MEMORY = -3000;
constexpr int32_t RC_FILE_OPEN = -3001;
constexpr int32_t RC_FILE_READ = -3002;
constexpr int32_t RC_FILE_WRITE = -3003;
constexpr int32_t RC_INVALID_PARAM = -3005;
constexpr int32_t RC_FILE_SEEK = -3006;
constexpr int32_t RC_THREAD_CREATE = -3027;
constexpr int32_t RC_LOG_FILE = -3042;
constexpr int32_t RC_LOG_LOCK = -3043;
constexpr int32_t RC_LOG_UNLOCK = -3044;
constexpr int32_t RC_QUEUE_MISSING = -3047;
constexpr int32_t RC_QUEUE = -3048;
constexpr int32_t RC_LOG_HEADER = -3058;
constexpr int32_t RC_MUTEX_CREATE = -3062;
constexpr int32_t RC_LOG_WRITE = -3077;
constexpr int32_t RC_LOG_OPEN = -3078;
constexpr int32_t RC_LOG_SEEK = -3079;
constexpr int32_t RC_LOG_START = -3080;
constexpr int32_t RC_QUEUE_FULL = -3088;
