// Region allocators with a clear end of life, over APR pools.
#pragma once

#include <apr_pools.h>

#include <memory>

#include "runtime/log_handle.h"
#include "common/unique_handle.h"

// Destroys the pool (and everything allocated from it) when it goes.
using AprPool = std::unique_ptr<apr_pool_t, Free<apr_pool_destroy>>;

// Child of parent, or of the process root pool when parent is null.
// maxFree: bytes the allocator keeps for reuse (0: the allocator's default).
int memPoolCreate(apr_pool_t** pool, apr_pool_t* parent, apr_size_t maxFree, LogHandle log);
// Destroys *pool if set and sets it to null.
int memPoolDestroy(apr_pool_t** pool, LogHandle log);
