/*
 * Wraps APR pool creation and destruction so callers get the runtime's result codes instead of APR
 * status values. memPoolCreate makes a child of the given parent, or of the root pool, and can cap
 * the bytes its allocator keeps free. memPoolDestroy destroys a set pool and nulls the caller's
 * pointer, so a repeated call does nothing.
 */
#include "runtime/mem_pool.h"

#include <apr_allocator.h>
#include <apr_errno.h>

#include "common/result_code.h"
#include "runtime/trace.h"

int memPoolCreate(apr_pool_t** pool, apr_pool_t* parent, apr_size_t maxFree, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!pool) {
    ORVA_TRACE_FAIL(log, RC_INVALID_PARAM);
    return RC_INVALID_PARAM;
  }
  *pool = nullptr;
  // No abort function: an allocation failure comes back as null, not abort().
  apr_status_t st = apr_pool_create_ex(pool, parent, nullptr, nullptr);
  if (st != APR_SUCCESS) {
    char err[256];
    *pool = nullptr;
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s", apr_strerror(st, err, sizeof err));
    ORVA_TRACE_FAIL(log, RC_MEMORY);
    return RC_MEMORY;
  }
  if (maxFree != 0) {
    apr_allocator_t* allocator = apr_pool_allocator_get(*pool);
    if (!allocator) {
      // Destroys the fresh pool so a failed call leaves *pool null and nothing for the caller to
      // release.
      apr_pool_destroy(*pool);
      *pool = nullptr;
      ORVA_TRACE_FAIL(log, RC_MEMORY);
      return RC_MEMORY;
    }
    apr_allocator_max_free_set(allocator, maxFree);
  }
  ORVA_TRACE_OUT(log);
  return RC_OK;
}

int memPoolDestroy(apr_pool_t** pool, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (pool && *pool) {
    apr_pool_destroy(*pool);
    *pool = nullptr;
  }
  ORVA_TRACE_OUT(log);
  return RC_OK;
}
