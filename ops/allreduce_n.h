// AllReduceN: what Init needs of it.
#ifndef QEL_OPS_ALLREDUCE_N_H_
#define QEL_OPS_ALLREDUCE_N_H_

namespace tensorflow {
namespace qel_tensorflow_context {

// Gives the AllReduceN scheduler its communicator and its settings.
// Collective: every process calls it once MPI is up (Init does).
void connect_scheduler();

}  // namespace qel_tensorflow_context
}  // namespace tensorflow

#endif  // QEL_OPS_ALLREDUCE_N_H_
