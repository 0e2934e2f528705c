/* Fault injection for the AllReduceN tests, loaded with LD_PRELOAD.
 * qel_allreduce and groups of qel_comm_allreduce calls (qel_group_end): count
 * the calls and, when armed, fail the next ones without communicating (every
 * process must be armed alike); qel_allreduce also scales the float results of the next ones on
 * this process only when armed (a wrong result for check mode to find).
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
static int scaled_calls;
static float scale_factor = 1.0f;

long qel_test_allreduce_calls(void) { return __atomic_load_n(&allreduce_calls, __ATOMIC_SEQ_CST); }
void qel_test_fail_allreduce(int calls) { __atomic_store_n(&allreduce_failures, calls, __ATOMIC_SEQ_CST); }
void qel_test_fail_alloc(size_t bytes) { __atomic_store_n(&failing_alloc, bytes, __ATOMIC_SEQ_CST); }
void qel_test_scale_allreduce(int calls, float factor) {
  scale_factor = factor;
  __atomic_store_n(&scaled_calls, calls, __ATOMIC_SEQ_CST);
}

static int take_one(int* counter) {
  int left = __atomic_load_n(counter, __ATOMIC_SEQ_CST);
  while (left > 0) {
    if (__atomic_compare_exchange_n(counter, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return 1;
  }
  return 0;
}

typedef int (*allreduce_fn)(void*, int64_t, QEL_Type, int);
typedef int (*group_fn)(void);
typedef int (*comm_allreduce_fn)(const void*, void*, int64_t, QEL_Type, QEL_Op, qel_comm_t, void*);
typedef int (*memalign_fn)(void**, size_t, size_t);

/* The collective library's own function name, loaded by now as the op
 * library's dependency; NULL if not. */
static void* real_function(void** cache, const char* name) {
  void* fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (fn == NULL) {
    void* lib = dlopen("libqel.so", RTLD_NOW | RTLD_NOLOAD);
    fn = lib ? dlsym(lib, name) : NULL;
    __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

int qel_allreduce(void* buf, int64_t count, QEL_Type type, int average) {
  static void* real;
  __atomic_add_fetch(&allreduce_calls, 1, __ATOMIC_SEQ_CST);
  if (take_one(&allreduce_failures)) return QEL_ERR_MPI;
  allreduce_fn fn = (allreduce_fn)real_function(&real, "qel_allreduce");
  if (fn == NULL) return QEL_ERR_NOT_INITIALIZED;
  const int rc = fn(buf, count, type, average);
  if (rc == QEL_SUCCESS && type == QEL_FLOAT && take_one(&scaled_calls))
    for (int64_t i = 0; i < count; ++i) ((float*)buf)[i] *= scale_factor;
  return rc;
}

/* A group (the host AllReduceN's reduction) counts as one call at its end.
 * An armed failure takes the group at its start: its calls are dropped and
 * its end fails, the library never seeing them. */
static __thread int group_depth;
static __thread int group_failing;

int qel_group_start(void) {
  static void* real;
  if (group_depth++ > 0) return group_failing ? QEL_SUCCESS : ((group_fn)real_function(&real, "qel_group_start"))();
  group_failing = take_one(&allreduce_failures);
  if (group_failing) return QEL_SUCCESS;
  group_fn fn = (group_fn)real_function(&real, "qel_group_start");
  return fn == NULL ? QEL_ERR_NOT_INITIALIZED : fn();
}

int qel_comm_allreduce(const void* send, void* recv, int64_t count, QEL_Type type, QEL_Op op, qel_comm_t comm,
                       void* stream) {
  static void* real;
  if (group_depth > 0 && group_failing) return QEL_SUCCESS;
  comm_allreduce_fn fn = (comm_allreduce_fn)real_function(&real, "qel_comm_allreduce");
  return fn == NULL ? QEL_ERR_NOT_INITIALIZED : fn(send, recv, count, type, op, comm, stream);
}

int qel_group_end(void) {
  static void* real;
  if (group_depth > 0 && --group_depth == 0) __atomic_add_fetch(&allreduce_calls, 1, __ATOMIC_SEQ_CST);
  if (group_failing) {
    if (group_depth == 0) group_failing = 0;
    return QEL_ERR_MPI;
  }
  group_fn fn = (group_fn)real_function(&real, "qel_group_end");
  return fn == NULL ? QEL_ERR_NOT_INITIALIZED : fn();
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
