/*
 * Internal entry points of libqel for the library's own tests.  They are not
 * part of the qel interface (qel.h) and may change at any time.
 */
#ifndef QEL_COLLECTIVE_QEL_INTERNAL_H_
#define QEL_COLLECTIVE_QEL_INTERNAL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* All-reduces move at most this many elements per MPI call; longer buffers
 * are split into consecutive chunks (MPI counts are int). */
#define QEL_DEFAULT_CHUNK_ELEMENTS ((int64_t)1 << 30)

/* Sets the chunk limit to n elements (n <= 0 or n above the default restores
 * the default) and returns the previous limit.  Lets tests exercise the split
 * of long buffers with small ones. */
int64_t qel_internal_set_chunk_elements(int64_t n);

#ifdef __cplusplus
}
#endif

#endif /* QEL_COLLECTIVE_QEL_INTERNAL_H_ */
