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

/* Byte-moving collectives (broadcast, allgatherv, alltoallv) hand MPI at
 * most this many bytes per call or per block; longer ones go in rounds, or
 * as several pieces of one MPI datatype. */
#define QEL_DEFAULT_TRANSFER_BYTES ((int64_t)INT32_MAX)

/* Sets that limit (n <= 0 or n above the default restores the default) and
 * returns the previous one. */
int64_t qel_internal_set_transfer_bytes(int64_t n);

/* The node path (shared memory between the processes of a node) for host
 * all-reduces and reduce-scatters: on (nonzero, the
 * default) or off (MPI only); returns the previous setting.  Every process
 * must make the same choice before the same call. */
int qel_internal_set_node_path(int on);

/* Largest chunk of the node path in bytes (bytes <= 0 restores the default,
 * which is also the most); returns the previous limit (0 for the default). */
int64_t qel_internal_set_node_chunk_bytes(int64_t bytes);

/* Agreement rounds that the device worker has made (qel_stream.h): none
 * while nothing is queued, none when the caller orders. */
long qel_internal_device_rounds(void);

#ifdef __cplusplus
}
#endif

#endif /* QEL_COLLECTIVE_QEL_INTERNAL_H_ */
