// Allgatherv, alltoallv and reduce-scatter, on host buffers over MPI (and
// the node path for reduce-scatter), on device buffers over NCCL or, in mode
// "mpi", through host copies; each also in stream order (qel_stream.h).
//
// MPI counts and displacements are int: above the transfer limit
// (qel_internal.h) allgatherv and reduce-scatter go in rounds, each a
// window of the result that every process can compute from the sizes they
// all pass; alltoallv gives each block above it a datatype of several
// pieces (MPI_Ialltoallw), since no process knows every block's size.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "qel_device.h"
#include "qel_state.h"

#pragma GCC visibility push(default)
#include "qel_stream.h"
#pragma GCC visibility pop

namespace qel {

namespace {

bool overlap(const void* a, size_t a_bytes, const void* b, size_t b_bytes) {
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  return a_bytes > 0 && b_bytes > 0 && x < y + b_bytes && y < x + a_bytes;
}

// sizes: one per rank, adding up to no more than SIZE_MAX / 2.
int check_sizes(const char* fn, const char* what, const size_t* sizes, int n, size_t* total) {
  if (sizes == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null %s array", what);
  *total = 0;
  for (int r = 0; r < n; ++r) {
    if (sizes[r] > SIZE_MAX / 2 - *total) return fail(QEL_ERR_INVALID_ARG, fn, "the %s add up to too much", what);
    *total += sizes[r];
  }
  return QEL_SUCCESS;
}

// ---- Host paths (the communicator's mutex held from the first MPI call to
// the completion, like the all-reduce) ----

// Rounds over windows [w, w + limit) of the result: rank r's part of a
// window is where its block meets it.
struct Window {
  std::vector<int> counts, displs;
  size_t begin;
};

Window window_of(const std::vector<size_t>& at, int n, size_t w, size_t limit) {
  Window win{std::vector<int>(static_cast<size_t>(n)), std::vector<int>(static_cast<size_t>(n)), w};
  for (int r = 0; r < n; ++r) {
    const size_t lo = std::max(at[r], w), hi = std::min(at[r + 1], w + limit);
    win.counts[r] = hi > lo ? static_cast<int>(hi - lo) : 0;
    win.displs[r] = hi > lo ? static_cast<int>(lo - w) : 0;
  }
  return win;
}

// Starts start(window, own offset into the window's part, &request) for
// every window of the blocks at at (in units of limit), then completes
// them all (also those started before a failure).
template <class Start>
int in_windows(const char* fn, const std::vector<size_t>& at, int rank, size_t limit, size_t bytes, Start&& start) {
  const int n = static_cast<int>(at.size()) - 1;
  std::vector<Window> windows;
  windows.reserve(at[n] / limit + 1);  // MPI reads the counts until completion
  std::vector<MPI_Request> requests;
  int rc = QEL_SUCCESS;
  for (size_t w = 0; w < at[n] && rc == QEL_SUCCESS; w += limit) {
    windows.push_back(window_of(at, n, w, limit));
    MPI_Request request;
    rc = check_mpi(fn, start(windows.back(), std::max(at[rank], w) - at[rank], &request));
    if (rc == QEL_SUCCESS) requests.push_back(request);
  }
  const int wait_rc = wait_requests(fn, nullptr, requests.data(), static_cast<int>(requests.size()), bytes);
  return rc != QEL_SUCCESS ? rc : wait_rc;
}

int host_allgatherv(const char* fn, Comm& channel, const void* send, void* recv, const size_t* recv_bytes) {
  const Comm& s = channel;
  std::lock_guard<std::mutex> lock(channel.mutex);
  const std::vector<size_t> at = block_offsets(recv_bytes, s.size);
  char* const out = static_cast<char*>(recv);
  const bool in_place = send == out + at[s.rank];
  return in_windows(fn, at, s.rank, static_cast<size_t>(transfer_bytes()), at[s.size],
                    [&](const Window& win, size_t own, MPI_Request* request) {
                      const void* mine = in_place ? MPI_IN_PLACE : static_cast<const char*>(send) + own;
                      return MPI_Iallgatherv(mine, win.counts[s.rank], MPI_BYTE, out + win.begin, win.counts.data(),
                                             win.displs.data(), MPI_BYTE, channel.mpi, request);
                    });
}

// One block of alltoallv: count bytes of MPI_BYTE at displacement displ, or
// (above the limit) one element of a datatype made of pieces of at most the
// limit, at displacement 0.
struct Block {
  int count = 0;
  int displ = 0;
  MPI_Datatype type = MPI_BYTE;
};

int block_of(const char* fn, size_t offset, size_t bytes, size_t limit, Block* b) {
  if (offset + bytes <= limit) {
    b->count = static_cast<int>(bytes);
    b->displ = static_cast<int>(offset);
    return QEL_SUCCESS;
  }
  const size_t pieces = (bytes + limit - 1) / limit;
  if (pieces > INT_MAX) return fail(QEL_ERR_INVALID_ARG, fn, "a block of %zu bytes is too large", bytes);
  std::vector<int> lengths(pieces);
  std::vector<MPI_Aint> displs(pieces);
  for (size_t p = 0; p < pieces; ++p) {
    lengths[p] = static_cast<int>(std::min(limit, bytes - p * limit));
    displs[p] = static_cast<MPI_Aint>(offset + p * limit);
  }
  int rc = check_mpi(fn, MPI_Type_create_hindexed(static_cast<int>(pieces), lengths.data(), displs.data(), MPI_BYTE,
                                                  &b->type));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Type_commit(&b->type));
  b->count = 1;
  return rc;
}

int host_alltoallv(const char* fn, Comm& channel, const void* send, const size_t* send_bytes, void* recv,
                   const size_t* recv_bytes) {
  const Comm& s = channel;
  std::lock_guard<std::mutex> lock(channel.mutex);
  const std::vector<size_t> from = block_offsets(send_bytes, s.size), to = block_offsets(recv_bytes, s.size);
  const size_t limit = static_cast<size_t>(transfer_bytes());
  std::vector<Block> sends(static_cast<size_t>(s.size)), recvs(static_cast<size_t>(s.size));
  int rc = QEL_SUCCESS;
  for (int r = 0; r < s.size && rc == QEL_SUCCESS; ++r) {
    rc = block_of(fn, from[r], send_bytes[r], limit, &sends[r]);
    if (rc == QEL_SUCCESS) rc = block_of(fn, to[r], recv_bytes[r], limit, &recvs[r]);
  }
  if (rc == QEL_SUCCESS) {
    std::vector<int> sc(s.size), sd(s.size), rcount(s.size), rd(s.size);
    std::vector<MPI_Datatype> st(s.size), rt(s.size);
    for (int r = 0; r < s.size; ++r) {
      sc[r] = sends[r].count, sd[r] = sends[r].displ, st[r] = sends[r].type;
      rcount[r] = recvs[r].count, rd[r] = recvs[r].displ, rt[r] = recvs[r].type;
    }
    MPI_Request request;
    rc = check_mpi(fn, MPI_Ialltoallw(send, sc.data(), sd.data(), st.data(), recv, rcount.data(), rd.data(),
                                      rt.data(), channel.mpi, &request));
    if (rc == QEL_SUCCESS) rc = wait_requests(fn, nullptr, &request, 1, from[s.size] + to[s.size]);
  }
  for (std::vector<Block>* blocks : {&sends, &recvs})
    for (Block& b : *blocks)
      if (b.type != MPI_BYTE && b.type != MPI_DATATYPE_NULL) MPI_Type_free(&b.type);
  return rc;
}

// The node path reduces the whole buffer and copies out this process's
// block only; MPI reduces and scatters windows of at most the chunk limit.
int host_reducescatter(const char* fn, Comm& channel, const void* send, void* recv, const int64_t* counts,
                       QEL_Type type, QEL_Op op, int divisor) {
  const State& st = state();
  const Comm& s = channel;
  std::lock_guard<std::mutex> lock(channel.mutex);
  const size_t size = type_size(type);
  std::vector<size_t> elements(static_cast<size_t>(s.size));
  for (int r = 0; r < s.size; ++r) elements[r] = static_cast<size_t>(counts[r]);
  const std::vector<size_t> at = block_offsets(elements.data(), s.size);
  const char* in = static_cast<const char*>(send);
  if (node_serves(channel)) {
    const size_t me = at[s.rank] * size, mine = elements[s.rank] * size, total = at[s.size] * size;
    const Piece all[] = {{nullptr, in, me}, {recv, in + me, mine}, {nullptr, in + me + mine, total - me - mine}};
    std::vector<Piece> pieces;
    for (const Piece& p : all)
      if (p.bytes > 0) pieces.push_back(p);
    return node_allreduce(fn, channel, pieces.data(), static_cast<int>(pieces.size()), type, op, divisor);
  }
  int rc = in_windows(fn, at, s.rank, static_cast<size_t>(chunk_elements()), at[s.size] * size,
                      [&](const Window& win, size_t own, MPI_Request* request) {
                        return MPI_Ireduce_scatter(in + win.begin * size, static_cast<char*>(recv) + own * size,
                                                   win.counts.data(), mpi_type(st, type), mpi_op(st, type, op),
                                                   channel.mpi, request);
                      });
  if (rc == QEL_SUCCESS) divide(recv, counts[s.rank], type, divisor);
  return rc;
}

// ---- Host or device ----

std::unique_ptr<char[]> staging(const char* fn, size_t bytes) {
  std::unique_ptr<char[]> host(new (std::nothrow) char[std::max<size_t>(bytes, 1)]);
  if (!host) fail(QEL_ERR_NO_MEMORY, fn, "cannot allocate %zu bytes of host memory for staging", bytes);
  return host;
}

// Runs a checked call whose send and recv buffers are both host or both
// device memory: host buffers by on_host(send, recv); device buffers after
// the work queued on stream so far, by on_nccl() under the communicator's
// mutex, or (mode "mpi", nccl false, or a communicator without NCCL) by
// on_host on host copies; then the work queued on stream afterwards waits
// for the result.
template <class OnHost, class OnNccl>
int run(const char* fn, void* stream, Comm& comm, const void* send, size_t send_bytes, void* recv,
        size_t recv_bytes, OnHost&& on_host, OnNccl&& on_nccl, bool nccl = true) {
  int rc = check_stream(fn, stream);
  if (rc != QEL_SUCCESS) return rc;
  const bool send_device = is_device_pointer(send), recv_device = is_device_pointer(recv);
  if (send_bytes > 0 && recv_bytes > 0 && send_device != recv_device)
    return fail(QEL_ERR_INVALID_ARG, fn, "one buffer is in device memory and the other is not");
  if (!send_device && !recv_device) return on_host(send, recv);
  if (stream != nullptr) rc = order(fn, stream, nullptr);
  if (rc != QEL_SUCCESS) return rc;
  if (nccl_active() && nccl && comm.family != kFamilyCount) {
    std::lock_guard<std::mutex> lock(comm.mutex);
    rc = on_nccl();
  } else {
    std::unique_ptr<char[]> host_send = staging(fn, send_bytes), host_recv = staging(fn, recv_bytes);
    if (!host_send || !host_recv) return QEL_ERR_NO_MEMORY;
    if (send_bytes > 0) rc = staged_copy(fn, kAllreduce, host_send.get(), send, send_bytes);
    if (rc == QEL_SUCCESS) rc = on_host(host_send.get(), host_recv.get());
    if (rc == QEL_SUCCESS && recv_bytes > 0) rc = staged_copy(fn, kAllreduce, recv, host_recv.get(), recv_bytes);
  }
  if (rc == QEL_SUCCESS && stream != nullptr) rc = order(fn, nullptr, stream);
  return rc;
}

}  // namespace

int comm_allgatherv(const char* fn, void* stream, Comm& comm, const void* send, size_t send_bytes, void* recv,
                    const size_t* recv_bytes) {
  const Comm& s = comm;
  size_t total = 0;
  int rc = check_sizes(fn, "recv_bytes", recv_bytes, s.size, &total);
  if (rc != QEL_SUCCESS) return rc;
  if (recv_bytes[s.rank] != send_bytes)
    return fail(QEL_ERR_INVALID_ARG, fn, "recv_bytes[%d] is %zu, but this process sends %zu bytes", s.rank,
                recv_bytes[s.rank], send_bytes);
  if (total == 0) return QEL_SUCCESS;
  if (recv == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null receive buffer for %zu bytes", total);
  if (send_bytes > 0 && send == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null send buffer with %zu bytes", send_bytes);
  const size_t own = block_offsets(recv_bytes, s.rank)[s.rank];
  if (send != static_cast<char*>(recv) + own && overlap(send, send_bytes, recv, total))
    return fail(QEL_ERR_INVALID_ARG, fn, "the send buffer overlaps the receive buffer (other than in place)");
  return run(
      fn, stream, comm, send, send_bytes, recv, total,
      [&](const void* hs, void* hr) {
        // A staged copy of an in-place call is no longer in place, which
        // MPI takes all the same.
        return host_allgatherv(fn, comm, hs, hr, recv_bytes);
      },
      [&] { return nccl_allgatherv(fn, comm.family, send, recv, recv_bytes); });
}

int comm_alltoallv(const char* fn, void* stream, Comm& comm, const void* send, const size_t* send_bytes, void* recv,
                   const size_t* recv_bytes) {
  const Comm& s = comm;
  size_t sent = 0, received = 0;
  int rc = check_sizes(fn, "send_bytes", send_bytes, s.size, &sent);
  if (rc == QEL_SUCCESS) rc = check_sizes(fn, "recv_bytes", recv_bytes, s.size, &received);
  if (rc != QEL_SUCCESS) return rc;
  if (send_bytes[s.rank] != recv_bytes[s.rank])
    return fail(QEL_ERR_INVALID_ARG, fn, "this process sends itself %zu bytes but receives %zu", send_bytes[s.rank],
                recv_bytes[s.rank]);
  if ((sent > 0 && send == nullptr) || (received > 0 && recv == nullptr))
    return fail(QEL_ERR_INVALID_ARG, fn, "null buffer with %zu bytes to send and %zu to receive", sent, received);
  if (overlap(send, sent, recv, received))
    return fail(QEL_ERR_INVALID_ARG, fn, "the send buffer overlaps the receive buffer");
  return run(
      fn, stream, comm, send, sent, recv, received,
      [&](const void* hs, void* hr) { return host_alltoallv(fn, comm, hs, send_bytes, hr, recv_bytes); },
      [&] { return nccl_alltoallv(fn, comm.family, send, send_bytes, recv, recv_bytes); });
}

int comm_reducescatter(const char* fn, void* stream, Comm& comm, const void* send, void* recv,
                       const int64_t* recv_counts, QEL_Type type, QEL_Op op, int divisor, bool integer_division) {
  int rc = check_reduction(fn, type, op, divisor, integer_division);
  if (rc != QEL_SUCCESS) return rc;
  const Comm& s = comm;
  if (recv_counts == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null recv_counts array");
  const size_t size = type_size(type);
  size_t total = 0;
  for (int r = 0; r < s.size; ++r) {
    if (recv_counts[r] < 0)
      return fail(QEL_ERR_INVALID_ARG, fn, "recv_counts[%d] is negative (%lld)", r,
                  static_cast<long long>(recv_counts[r]));
    if (static_cast<size_t>(recv_counts[r]) > (SIZE_MAX / 2) / size - total)
      return fail(QEL_ERR_INVALID_ARG, fn, "the counts add up to too many elements");
    total += static_cast<size_t>(recv_counts[r]);
  }
  if (total == 0) return QEL_SUCCESS;
  const size_t mine = static_cast<size_t>(recv_counts[s.rank]) * size;
  if (send == nullptr || (mine > 0 && recv == nullptr))
    return fail(QEL_ERR_INVALID_ARG, fn, "null buffer for %zu elements", total);
  if (overlap(send, total * size, recv, mine))
    return fail(QEL_ERR_INVALID_ARG, fn, "the receive buffer overlaps the send buffer");
  return run(
      fn, stream, comm, send, total * size, recv, mine,
      [&](const void* hs, void* hr) { return host_reducescatter(fn, comm, hs, hr, recv_counts, type, op, divisor); },
      [&] { return nccl_reducescatter(fn, comm.family, send, recv, recv_counts, type, op, divisor); },
      nccl_reduces(type, op));
}

}  // namespace qel

namespace qel {
namespace {

// counts[r] * size for each rank; false (with the line) where one is too large.
bool to_bytes(const char* fn, const size_t* counts, int n, size_t size, std::vector<size_t>* bytes) {
  if (counts == nullptr) {
    fail(QEL_ERR_INVALID_ARG, fn, "null count array");
    return false;
  }
  bytes->resize(static_cast<size_t>(n));
  for (int r = 0; r < n; ++r) {
    if (counts[r] > SIZE_MAX / 2 / size) {
      fail(QEL_ERR_INVALID_ARG, fn, "count %zu of rank %d is too large", counts[r], r);
      return false;
    }
    (*bytes)[r] = counts[r] * size;
  }
  return true;
}

}  // namespace
}  // namespace qel

int qel_comm_allgatherv(const void* send, size_t send_count, void* recv, const size_t* recv_counts, QEL_Type type,
                        qel_comm_t comm, void* stream) {
  const char* const fn = "qel_comm_allgatherv";
  return qel::on_comm(fn, comm, type, [&](qel::Comm& c, size_t size) -> int {
    std::vector<size_t> bytes;
    if (!qel::to_bytes(fn, recv_counts, c.size, size, &bytes)) return QEL_ERR_INVALID_ARG;
    if (send_count > SIZE_MAX / 2 / size) return qel::fail(QEL_ERR_INVALID_ARG, fn, "send count %zu is too large", send_count);
    return qel::comm_allgatherv(fn, stream, c, send, send_count * size, recv, bytes.data());
  });
}

int qel_comm_alltoallv(const void* send, const size_t* send_counts, void* recv, const size_t* recv_counts,
                       QEL_Type type, qel_comm_t comm, void* stream) {
  const char* const fn = "qel_comm_alltoallv";
  return qel::on_comm(fn, comm, type, [&](qel::Comm& c, size_t size) -> int {
    std::vector<size_t> sent, received;
    if (!qel::to_bytes(fn, send_counts, c.size, size, &sent) || !qel::to_bytes(fn, recv_counts, c.size, size, &received))
      return QEL_ERR_INVALID_ARG;
    return qel::comm_alltoallv(fn, stream, c, send, sent.data(), recv, received.data());
  });
}

int qel_comm_reducescatter(const void* send, void* recv, const int64_t* recv_counts, QEL_Type type, QEL_Op op,
                           qel_comm_t comm, void* stream) {
  const char* const fn = "qel_comm_reducescatter";
  return qel::on_comm(fn, comm, type, [&](qel::Comm& c, size_t size) -> int {
    qel::Reduction r;
    int rc = qel::resolve_reduction(fn, c, type, op, &r);
    if (rc != QEL_SUCCESS) return rc;
    if (recv_counts == nullptr) return qel::fail(QEL_ERR_INVALID_ARG, fn, "null recv_counts array");
    // A process that contributes nothing reduces a buffer of identities.
    std::unique_ptr<char[]> identity;
    void* device_identity = nullptr;
    if (send == nullptr) {
      int64_t total = 0;
      for (int q = 0; q < c.size; ++q) {
        if (recv_counts[q] < 0 || recv_counts[q] > INT64_MAX / 16 - total)
          return qel::fail(QEL_ERR_INVALID_ARG, fn, "recv_counts[%d] is negative or too large", q);
        total += recv_counts[q];
      }
      const size_t bytes = static_cast<size_t>(total) * size;
      identity = qel::staging(fn, bytes);
      if (!identity) return QEL_ERR_NO_MEMORY;
      qel::fill_identity(identity.get(), total, type, r.op);
      send = identity.get();
      if (bytes > 0 && qel::is_device_pointer(recv)) {
        rc = qel::device_malloc(fn, &device_identity, bytes);
        if (rc == QEL_SUCCESS) rc = qel::staged_copy(fn, qel::kAllreduce, device_identity, identity.get(), bytes);
        if (rc != QEL_SUCCESS) {
          if (device_identity != nullptr) qel::device_free(fn, device_identity);
          return rc;
        }
        send = device_identity;
      }
    }
    rc = qel::comm_reducescatter(fn, stream, c, send, recv, recv_counts, type, r.op, r.divisor, true);
    if (device_identity != nullptr) qel::device_free(fn, device_identity);
    return rc;
  });
}
