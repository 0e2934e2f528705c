/* Fault injection for the AllReduceN tests, loaded with LD_PRELOAD.
 * qel_allreduce: counts the calls and, when armed, fails the next ones
 * without communicating (every process must be armed alike).
 * posix_memalign (TensorFlow's CPU allocator): when armed with a size, the
 * next request of exactly that size fails. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "qel.h"

static long allreduce_calls;
static int allreduce_failures;
static size_t failing_alloc;

long qel_test_allreduce_calls(void) { return __atomic_load_n(&allreduce_calls, __ATOMIC_SEQ_CST); }
void qel_test_fail_allreduce(int calls) { __atomic_store_n(&allreduce_failures, calls, __ATOMIC_SEQ_CST); }
void qel_test_fail_alloc(size_t bytes) { __atomic_store_n(&failing_alloc, bytes, __ATOMIC_SEQ_CST); }

typedef int (*allreduce_fn)(void*, int64_t, QEL_Type, int);
typedef int (*memalign_fn)(void**, size_t, size_t);

int qel_allreduce(void* buf, int64_t count, QEL_Type type, int average) {
  static allreduce_fn real;
  __atomic_add_fetch(&allreduce_calls, 1, __ATOMIC_SEQ_CST);
  int left = __atomic_load_n(&allreduce_failures, __ATOMIC_SEQ_CST);
  while (left > 0) {
    if (__atomic_compare_exchange_n(&allreduce_failures, &left, left - 1, 0, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return QEL_ERR_MPI;
  }
  allreduce_fn fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (fn == NULL) {
    /* The collective library is loaded by now, as the op library's dependency. */
    void* lib = dlopen("libqel.so", RTLD_NOW | RTLD_NOLOAD);
    fn = lib ? (allreduce_fn)dlsym(lib, "qel_allreduce") : NULL;
    if (fn == NULL) return QEL_ERR_NOT_INITIALIZED;
    __atomic_store_n(&real, fn, __ATOMIC_RELEASE);
  }
  return fn(buf, count, type, average);
}

int posix_memalign(void** ptr, size_t alignment, size_t size) {
  static memalign_fn real;
  size_t armed = __atomic_load_n(&failing_alloc, __ATOMIC_SEQ_CST);
  if (armed != 0 && size == armed &&
      __atomic_compare_exchange_n(&failing_alloc, &armed, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return ENOMEM;
  memalign_fn fn = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (fn == NULL) {
    fn = (memalign_fn)dlsym(RTLD_NEXT, "posix_memalign");
    __atomic_store_n(&real, fn, __ATOMIC_RELEASE);
  }
  return fn(ptr, alignment, size);
}
