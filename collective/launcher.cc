// qel_rank and qel_size: from MPI once qel_init has run, before that from the
// environment the launcher gives each process.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "qel_state.h"

namespace qel {
namespace {

// Looked up in order; the first variable that holds a valid number counts.
// PMIx gives no size of its own; under a PMIx launch the size comes from the
// launcher's variables further down.
const char* const kRankVariables[] = {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK", "SLURM_PROCID"};
const char* const kSizeVariables[] = {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "SLURM_NTASKS", "SLURM_NPROCS"};

// The value of the first of names that holds a whole number >= min, or -1.
template <size_t N>
int first_number(const char* const (&names)[N], long min) {
  for (const char* name : names) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') continue;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno == 0 && *end == '\0' && value >= min && value <= INT_MAX) return static_cast<int>(value);
  }
  return -1;
}

}  // namespace

LauncherView launcher_view() {
  LauncherView view;
  view.rank = first_number(kRankVariables, 0);
  view.size = first_number(kSizeVariables, 1);
  return view;
}

namespace {

// The MPI value once known, else the launcher's, else the value of a
// process started alone.
int answer(const char* fn, int* out, int State::*from_mpi, int LauncherView::*from_launcher, int alone) {
  if (out == nullptr) return fail(QEL_ERR_INVALID_ARG, fn, "null pointer");
  State& s = state();
  std::shared_lock<std::shared_mutex> lock(s.life);
  if (s.mpi_known) {
    *out = s.*from_mpi;
  } else {
    const int value = launcher_view().*from_launcher;
    *out = value >= 0 ? value : alone;
  }
  return QEL_SUCCESS;
}

}  // namespace
}  // namespace qel

int qel_rank(int* rank) { return qel::answer("qel_rank", rank, &qel::State::rank, &qel::LauncherView::rank, 0); }

int qel_size(int* size) { return qel::answer("qel_size", size, &qel::State::size, &qel::LauncherView::size, 1); }
