// What a module needs to pass a log along and to write trace records into
// it, without the log itself: the worker thread and the pools the log is
// built on take a handle too.
#pragma once

#include <cstdint>

struct LogHandleRec;
using LogHandle = LogHandleRec*;

constexpr int32_t LVL_ERROR = 1;
constexpr int32_t LVL_WARNING = 2;
constexpr int32_t LVL_INFO = 4;
constexpr int32_t LVL_DEBUG = 8;
constexpr int32_t LVL_ENTRY = 16;
constexpr int32_t LVL_EXIT = 32;
