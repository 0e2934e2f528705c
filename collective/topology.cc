// The job's nodes: which one this process runs on, how many there are, and
// whether they all run the same number of processes.
#include "qel_state.h"

namespace qel {

int read_nodes(const char* fn, MPI_Comm comm, MPI_Comm node, State& s) {
  // A node is known by its lowest rank; every process learns every
  // process's, and the nodes are numbered in the order of those ranks.
  int lowest = s.rank;
  int rc = check_mpi(fn, MPI_Allreduce(&s.rank, &lowest, 1, MPI_INT, MPI_MIN, node));
  std::vector<int> lowests(static_cast<size_t>(s.size));
  if (rc == QEL_SUCCESS) rc = check_mpi(fn, MPI_Allgather(&lowest, 1, MPI_INT, lowests.data(), 1, MPI_INT, comm));
  if (rc != QEL_SUCCESS) return rc;
  std::vector<int> per_node(static_cast<size_t>(s.size), 0);  // processes, by lowest rank
  for (int r : lowests) ++per_node[r];
  s.node = s.nodes = 0;
  s.same_node_sizes = true;
  for (int r = 0; r < s.size; ++r) {
    if (per_node[r] == 0) continue;
    if (r < lowest) ++s.node;
    s.same_node_sizes = s.same_node_sizes && per_node[r] == s.local_size;
    ++s.nodes;
  }
  return QEL_SUCCESS;
}

}  // namespace qel

int qel_nodes(int* node, int* nodes, int* same_sizes) {
  using namespace qel;
  Call call("qel_nodes");
  if (!call.ok()) return QEL_ERR_NOT_INITIALIZED;
  if (node == nullptr || nodes == nullptr || same_sizes == nullptr)
    return fail(QEL_ERR_INVALID_ARG, "qel_nodes", "null pointer");
  const State& s = state();
  *node = s.node;
  *nodes = s.nodes;
  *same_sizes = s.same_node_sizes ? 1 : 0;
  return QEL_SUCCESS;
}
