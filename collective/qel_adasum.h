/*
 * Adasum: an all-reduce that combines gradients instead of adding them.
 * Internal to the project for now (the op library builds on it); not
 * installed with qel.h.
 *
 * For two gradients a and b,
 *   Adasum(a, b) = (1 - a.b / (2 |a|^2)) a + (1 - a.b / (2 |b|^2)) b,
 * their sum when they are orthogonal, their average when they are parallel;
 * when one of them is zero, the other one as it is.  Over 2^L processes the
 * pairs are combined up a binary tree: at level k (k = 0 .. L-1) the block
 * of ranks r >> (k + 1) combines its two halves of 2^k ranks, whose own
 * results the levels below made.  The buffer is a list of tensors back to
 * back, and every tensor has its own dot product and norms.
 *
 * Communication: vector halving, distance doubling.  At level k each process
 * exchanges half of the segment it holds with rank ^ 2^k and keeps the other
 * half, so that after the last level it holds 1/2^L of the result; the
 * segments then travel back the same way (an allgather).  Each process sends
 * about as much as in an all-reduce.  The dot product and both squared
 * norms of every tensor are summed in double, over a process's piece of it
 * and then across the block (recursive doubling, 3 doubles per tensor).
 * Every process gets the same bits.
 */
#ifndef QEL_COLLECTIVE_QEL_ADASUM_H_
#define QEL_COLLECTIVE_QEL_ADASUM_H_

#include <mpi.h>
#include <stdint.h>

#include "qel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The tag of qel_adasum's messages on its communicator. */
#define QEL_ADASUM_TAG 0x5ADA

/* In-place Adasum of count elements of buf (host memory) over the processes
 * of comm, whose number must be a power of two (otherwise
 * QEL_ERR_INVALID_ARG on every process, with its line).  type is QEL_FLOAT,
 * QEL_DOUBLE or QEL_HALF; the arithmetic is in double, each level's result
 * rounded once to the type.  tensor_counts holds the element counts of the
 * ntensors tensors of buf, adding up to count (tensors of 0 elements are
 * allowed); NULL, with ntensors 0 or 1, makes buf one tensor.
 *
 * Collective over comm: every process passes the same count and counts
 * (a mismatch is not detected).  comm carries point-to-point messages with
 * QEL_ADASUM_TAG: the caller gives these calls a communicator that nothing
 * else uses at the same time.  Waits follow the library's policy and give up
 * with QEL_ERR_PEER_LEFT once a process has left (qel.h); after any failure
 * past the checks of the arguments, buf holds no defined result.  The
 * library must be initialised.  Each calling thread keeps a scratch buffer
 * of half the largest buf it has passed. */
int qel_adasum(void* buf, int64_t count, QEL_Type type, const int64_t* tensor_counts, int ntensors, MPI_Comm comm);

#ifdef __cplusplus
}

#include <cmath>
#include <cstdint>

#include "qel_half.h"

namespace qel {

/* A double rounded to half once, to nearest even: rounded to float first
 * to odd (truncated, the last bit set when anything was dropped), which
 * float's 13 extra bits make harmless. */
inline uint16_t double_to_half(double v) {
  float f = static_cast<float>(v);
  if (std::isfinite(f) && static_cast<double>(f) != v) {
    if (std::fabs(static_cast<double>(f)) > std::fabs(v)) f = std::nextafter(f, 0.0f);
    f = float_from_bits(float_bits(f) | 1u);
  }
  return float_to_half(f);
}

}  // namespace qel
#endif

#endif /* QEL_COLLECTIVE_QEL_ADASUM_H_ */
