// qel_rank and qel_size: from MPI once qel_init has run (or once the
// application has initialised MPI), before that from the environment that a
// launcher gives each process it starts.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "qel_state.h"

namespace qel {
namespace {

// Looked up in order; the first variable that holds a valid number counts.
// PMIx gives no size of its own; under a PMIx launch the size comes from the
// launcher's variables further down.  Only variables of a launch count:
// SLURM_NTASKS belongs to the allocation, which a process started inside it
// without srun shares.
const char* const kRankVariables[] = {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK", "SLURM_PROCID"};
const char* const kSizeVariables[] = {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "SLURM_STEP_NUM_TASKS"};

// The value of the first of names that holds a whole number >= min, or -1;
// *which (if not null) names that variable.
template <size_t N>
int first_number(const char* const (&names)[N], long min, const char** which = nullptr) {
  for (const char* name : names) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') continue;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno == 0 && *end == '\0' && value >= min && value <= INT_MAX) {
      if (which != nullptr) *which = name;
      return static_cast<int>(value);
    }
  }
  return -1;
}

}  // namespace

LauncherView launcher_view() {
  LauncherView view;
  view.rank = first_number(kRankVariables, 0);
  view.size = first_number(kSizeVariables, 1, &view.size_variable);
  return view;
}

namespace {

// The MPI value once known (MPI_COMM_WORLD's while the application has
// initialised MPI and qel_init has not run), else the launcher's, else the
// value of a process started alone.
int answer(const char* fn, int* out, int State::*from_mpi, int LauncherView::*from_launcher, int alone,
           int (*world)(MPI_Comm, int*)) {
  if (out == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null pointer");
  State& s = state();
  std::shared_lock<std::shared_mutex> lock(s.life);
  int initialized = 0, finalized = 0;
  if (s.mpi_known) {
    *out = s.*from_mpi;
  } else if (MPI_Initialized(&initialized) == MPI_SUCCESS && initialized &&
             MPI_Finalized(&finalized) == MPI_SUCCESS && !finalized) {
    world(MPI_COMM_WORLD, out);
  } else {
    const int value = launcher_view().*from_launcher;
    *out = value >= 0 ? value : alone;
  }
  return QEL_SUCCESS;
}

}  // namespace
}  // namespace qel

int qel_rank(int* rank) {
  return qel::answer("qel_rank", rank, &qel::State::rank, &qel::LauncherView::rank, 0, MPI_Comm_rank);
}

int qel_size(int* size) {
  return qel::answer("qel_size", size, &qel::State::size, &qel::LauncherView::size, 1, MPI_Comm_size);
}
