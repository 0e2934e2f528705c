// Loading the op library: declare the operations, build the process context,
// then register the kernel rows in order.  All three happen in this one
// translation unit so that their order is fixed.
#include "qel_context.h"
#include "qel_kernels.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/common_shape_fns.h"

namespace tensorflow {

// Marked stateful so that TensorFlow never folds, merges or caches it. UnchangedShape copies only
// input 0's shape to output 0, so rank takes the shape of user_gpuid, and the four other outputs
// keep an unknown shape.
REGISTER_OP("Init")
    .Input("user_gpuid: int32")
    .Output("rank: int32")
    .Output("size: int32")
    .Output("local_rank: int32")
    .Output("local_size: int32")
    .Output("local_gpuid: int32")
    .Attr("mode: string")
    .Attr("pci: bool = false")
    .Attr("dbg: bool = false")
    .Attr("comm: int = -1")
    .SetIsStateful()
    .SetShapeFn(shape_inference::UnchangedShape)
    .Doc("\n    Qelwork (QEL) Init\n    ");

// The T list is written out here rather than through QEL_COLLECTIVE_TYPES because that macro is
// defined further down. UnchangedShape sets only output 0, so with N of 3 the second and third
// outputs get no inferred shape. Unlike Reducescatter, op also accepts adasum.
REGISTER_OP("AllReduceN")
    .Input("input: N*T")
    .Output("output: N*T")
    .Attr("op: {'sum', 'avg', 'min', 'max', 'prod', 'adasum'}")
    .Attr("N: int >= 1")
    .Attr("T: {float, float16, bfloat16, double, int8, uint8, int16, uint16, int32, uint32, int64, "
          "uint64, complex64, complex128, bool}")
    .Attr("mpi: bool = false")
    .Attr("check: float = 0.0")
    .Attr("key: string = ''")
    .Attr("labels: list(string) = []")
    .Attr("process_set_id: int = 0")
    .SetIsStateful()
    .SetShapeFn(shape_inference::UnchangedShape)
    .Doc("\n    Qelwork (QEL) AllReduce\n    ");

// The int32 event_id comes first, so UnchangedShape gives the int32 output the shape of event_id,
// not of the tensors. T admits only float and float16.
REGISTER_OP("AllReduceAsync")
    .Input("event_id: int32")
    .Input("inputs: N*T")
    .Attr("T: {float, float16}")
    .Attr("N: int >= 1")
    .Attr("key: string = ''")
    .Output("output: int32")
    .SetIsStateful()
    .SetShapeFn(shape_inference::UnchangedShape)
    .Doc("\n    Qelwork (QEL) AllReduceAsync\n    ");

// Accepts a tensor of any type. Its int32 output takes that tensor's shape through UnchangedShape.
// Its rows below carry no type constraint, so one kernel per device serves every T.
REGISTER_OP("Wait")
    .Input("input: T")
    .Attr("T: type")
    .Output("output: int32")
    .SetIsStateful()
    .SetShapeFn(shape_inference::UnchangedShape)
    .Doc("\n    Qelwork (QEL) Wait\n    ");

// T is open at declaration. Only the types given Bcast rows in KernelRows can run, so a graph may
// be built with another T and then find no kernel for it on its device.
REGISTER_OP("Bcast")
    .Input("input: T")
    .Output("output: T")
    .Attr("T: type")
    .Attr("root: int = 0")
    .Attr("key: string = ''")
    .Attr("process_set_id: int = 0")
    .SetIsStateful()
    .SetShapeFn(shape_inference::UnchangedShape)
    .Doc("\n    Qelwork (QEL) Broadcast\n    ");

// Declared for any T, but rows exist only for float and, with CUDA, Eigen::half.
REGISTER_OP("AllReduce")
    .Input("input: T")
    .Output("output: T")
    .Attr("T: type")
    .Attr("key: string = ''")
    .Attr("process_set_id: int = 0")
    .SetIsStateful()
    .SetShapeFn(shape_inference::UnchangedShape)
    .Doc("\n    Qelwork (QEL) Base AllReduce\n    ");

// Adjacent string literals join into one attribute spec, shared by Allgather, Alltoall and
// Reducescatter.
#define QEL_COLLECTIVE_TYPES                                                                   \
  "T: {float, float16, bfloat16, double, int8, uint8, int16, uint16, int32, uint32, int64, uint64, " \
  "complex64, complex128, bool}"

namespace {
// Every output has its input's shape but for the first dimension.
absl::Status first_dimension_unknown(shape_inference::InferenceContext* c) {
  // Input i pairs with output i, up to the smaller of the two counts, so a mismatch in counts
  // cannot index past either side.
  for (int i = 0; i < c->num_inputs() && i < c->num_outputs(); ++i) {
    shape_inference::ShapeHandle out;
    // Only dimension 0 is replaced. An input of shape [8,3] gives output [?,3]. A scalar input has
    // no dimension 0, and its error is returned from shape inference.
    TF_RETURN_IF_ERROR(c->ReplaceDim(c->input(i), 0, c->UnknownDim(), &out));
    c->set_output(i, out);
  }
  return absl::OkStatus();
}
}  // namespace

// The first dimension is left unknown because it is the sum over all processes. With two processes
// sending 2 and 3 rows, every process receives 5.
REGISTER_OP("Allgather")
    .Input("input: N*T")
    .Output("output: N*T")
    .Attr("N: int >= 1")
    .Attr(QEL_COLLECTIVE_TYPES)
    .Attr("key: string = ''")
    .Attr("process_set_id: int = 0")
    .SetIsStateful()
    .SetShapeFn(first_dimension_unknown)
    .Doc(R"doc(
Every process's tensors, concatenated along the first dimension in rank order.

The N tensors travel in one collective.  Every process passes the same N and
T, and tensors of the same dimensions after the first.

key: The name the collective pairs by across processes; empty: the node's
  name.
process_set_id: The process set it runs within (0: the whole job).
)doc");

// Output 0 follows input; output 1 holds the row counts received. Neither size is known until the
// other processes' splits arrive.
REGISTER_OP("Alltoall")
    .Input("input: T")
    .Input("splits: int64")
    .Output("output: T")
    .Output("received_splits: int64")
    .Attr(QEL_COLLECTIVE_TYPES)
    .Attr("key: string = ''")
    .Attr("process_set_id: int = 0")
    .SetIsStateful()
    .SetShapeFn([](shape_inference::InferenceContext* c) {
      // The received row count depends on what every other process sends, so only dimension 0 is
      // left open; the rest of input's shape carries over.
      shape_inference::ShapeHandle out;
      TF_RETURN_IF_ERROR(c->ReplaceDim(c->input(0), 0, c->UnknownDim(), &out));
      c->set_output(0, out);
      // One count per process. The number of processes is not known at graph time, so the vector's
      // length stays unknown. The shape of splits is not checked here.
      c->set_output(1, c->Vector(c->UnknownDim()));
      return absl::OkStatus();
    })
    .Doc(R"doc(
Sends rows of input to every process and returns the rows sent to this one.

input: Its first splits[0] rows go to process 0, the next splits[1] to
  process 1, and so on.
splits: One row count per process, adding up to input's first dimension;
  empty: equal shares (the first dimension must then divide evenly).
output: The rows every process sent this one, in rank order.
received_splits: How many rows of output came from each process.
key: The name the collective pairs by across processes; empty: the node's
  name.
process_set_id: The process set it runs within (0: the whole job).
)doc");

// Example of the share rule: d = 10 rows over 4 processes gives 10 / 4 = 2 and 10 % 4 = 2, so
// processes 0 and 1 keep 3 rows each and processes 2 and 3 keep 2 each. Adasum is not among the
// ops here.
REGISTER_OP("Reducescatter")
    .Input("input: N*T")
    .Output("output: N*T")
    .Attr("op: {'sum', 'avg', 'min', 'max', 'prod'}")
    .Attr("N: int >= 1")
    .Attr(QEL_COLLECTIVE_TYPES)
    .Attr("key: string = ''")
    .Attr("process_set_id: int = 0")
    .SetIsStateful()
    .SetShapeFn(first_dimension_unknown)
    .Doc(R"doc(
Reduces every process's tensors and keeps this process's share of the result.

Of a first dimension d, each process keeps d / size rows of the reduction, one
more on the first d % size processes, in rank order.  The N tensors travel in
one collective; every process passes the same N, T and shapes.

op: How the tensors combine; avg divides the sum by the number of processes
  that contributed (integers: floor division).
key: The name the collective pairs by across processes; empty: the node's
  name.
process_set_id: The process set it runs within (0: the whole job).
)doc");

// Takes no input. The single output is a scalar, so ScalarShape fixes its shape at graph time.
REGISTER_OP("Join")
    .Output("last_joined: int32")
    .Attr("process_set_id: int = 0")
    .SetIsStateful()
    .SetShapeFn(shape_inference::ScalarShape)
    .Doc(R"doc(
This process has run out of data; completes once every process has joined.

Until then, the process takes part in the all-reductions of the others with
their identity element (zeros for a sum; averages divide by the processes that
contributed).

last_joined: The rank of the process that joined last.
process_set_id: The process set whose processes join (0: the whole job).
)doc");

namespace qel_tensorflow_context {
// Constructed after the operations above are declared and before the kernel
// rows below are registered (initialisation order within this file).
QEL_Tensorflow_Context _QEL_Tensorflow_context;
}  // namespace qel_tensorflow_context

namespace {

// Every other add_row overload ends here. The registrar is a temporary whose constructor does the
// registration, so nothing has to outlive this call.
void add_row(KernelDefBuilder& builder, const char* class_name, QEL_KernelFactory factory) {
  // The registrar takes the built definition and keeps the factory.
  kernel_factory::OpKernelRegistrar(builder.Build(), class_name, factory);
}

// For ops that have a T attribute: the row matches only when T equals this C++ type.
template <typename T>
void add_row(const char* op, const char* device, const char* class_name,
             QEL_KernelFactory factory) {
  KernelDefBuilder builder(op);
  // The DEVICE_CPU and DEVICE_GPU strings give the device type that the row is placed on.
  builder.Device(device).TypeConstraint<T>("T");
  add_row(builder, class_name, factory);
}

// For ops without a type constraint. Init and Join have no T, and Wait leaves T open on purpose.
void add_row(const char* op, const char* device, const char* class_name,
             QEL_KernelFactory factory) {
  KernelDefBuilder builder(op);
  builder.Device(device);
  add_row(builder, class_name, factory);
}

// Alltoall's splits and received_splits stay in host memory on a GPU.
template <typename T>
void add_alltoall_row(const char* device, const char* class_name, QEL_KernelFactory factory) {
  // The GPU case is separate from add_row<T> because the two count tensors need host memory, which
  // the generic overload cannot express.
  KernelDefBuilder builder("Alltoall");
  builder.Device(device).TypeConstraint<T>("T");
  // device is a plain C string, so it is compared by contents through std::string rather than by
  // pointer.
  if (std::string(device) == DEVICE_GPU) builder.HostMemory("splits").HostMemory("received_splits");
  add_row(builder, class_name, factory);
}

// Every row is added in one constructor, so the order of registration is the order written below.
struct KernelRows {
  KernelRows() {
    // Init has a CPU row only, so it runs on the host even when a GPU is present.
    add_row("Init", DEVICE_CPU, "QEL_Tensorflow_InitOpKernel", &new_init_kernel);
#define QEL_ALLREDUCE_N_ROW(device, on_gpu, T)                                            \
  add_row<T>("AllReduceN", device, "QEL_Tensorflow_AllReduceOpKernel<" #on_gpu "," #T ">", \
             &new_allreduce_n_kernel<on_gpu, T>)
#if QEL_HAVE_CUDA
    // GPU rows exist only in CUDA builds. Each listed type gets a row whose class name stringifies
    // the macro arguments: on_gpu true with T float would read
    // QEL_Tensorflow_AllReduceOpKernel<true,float>.
    QEL_ALLREDUCE_N_GPU_TYPES(QEL_ALLREDUCE_N_ROW, DEVICE_GPU, true)
#endif
    QEL_ALLREDUCE_N_CPU_TYPES(QEL_ALLREDUCE_N_ROW, DEVICE_CPU, false)
#undef QEL_ALLREDUCE_N_ROW
#define QEL_SIZED_ROWS(device, on_gpu, T)                                                          \
  add_row<T>("Allgather", device, "QEL_Tensorflow_AllgatherOpKernel<" #on_gpu "," #T ">",         \
             &new_allgather_kernel<on_gpu, T>);                                                    \
  add_row<T>("Reducescatter", device, "QEL_Tensorflow_ReducescatterOpKernel<" #on_gpu "," #T ">", \
             &new_reducescatter_kernel<on_gpu, T>);                                                \
  add_alltoall_row<T>(device, "QEL_Tensorflow_AlltoallOpKernel<" #on_gpu "," #T ">",              \
                      &new_alltoall_kernel<on_gpu, T>)
#if QEL_HAVE_CUDA
    QEL_ALLREDUCE_N_GPU_TYPES(QEL_SIZED_ROWS, DEVICE_GPU, true)
#endif
    QEL_ALLREDUCE_N_CPU_TYPES(QEL_SIZED_ROWS, DEVICE_CPU, false)
#undef QEL_SIZED_ROWS
#if QEL_HAVE_CUDA
    add_row<float>("AllReduceAsync", DEVICE_GPU,
                   "QEL_Tensorflow_AllReduceAsyncOpKernel<true,float>",
                   &new_allreduce_async_kernel<true, float>);
    // On a GPU, AllReduceAsync has kernels for the two types its T allows: float and Eigen::half.
    add_row<Eigen::half>("AllReduceAsync", DEVICE_GPU,
                         "QEL_Tensorflow_AllReduceAsyncOpKernel<true,Eigen::half>",
                         &new_allreduce_async_kernel<true, Eigen::half>);
#endif
    // The CPU row covers float only, so a float16 AllReduceAsync has a kernel only in CUDA builds.
    add_row<float>("AllReduceAsync", DEVICE_CPU,
                   "QEL_Tensorflow_AllReduceAsyncOpKernel<false,float>",
                   &new_allreduce_async_kernel<false, float>);
#if QEL_HAVE_CUDA
    // No type constraint: a Wait on any tensor type finds this row on the GPU.
    add_row("Wait", DEVICE_GPU, "QEL_Tensorflow_WaitOpKernel<true>", &new_wait_kernel<true>);
#endif
    add_row("Wait", DEVICE_CPU, "QEL_Tensorflow_WaitOpKernel<false>", &new_wait_kernel<false>);
#if QEL_HAVE_CUDA
    // GPU Bcast rows cover half, float, double, bool and the two complex types; integer types are
    // broadcast only through the CPU rows.
    add_row<Eigen::half>("Bcast", DEVICE_GPU, "QEL_Tensorflow_BcastOpKernel<true, Eigen::half>",
                         &new_bcast_kernel<true, Eigen::half>);
    add_row<float>("Bcast", DEVICE_GPU, "QEL_Tensorflow_BcastOpKernel<true, float>",
                   &new_bcast_kernel<true, float>);
    add_row<double>("Bcast", DEVICE_GPU, "QEL_Tensorflow_BcastOpKernel<true, double>",
                    &new_bcast_kernel<true, double>);
    add_row<bool>("Bcast", DEVICE_GPU, "QEL_Tensorflow_BcastOpKernel<true, bool>",
                  &new_bcast_kernel<true, bool>);
    add_row<complex64>("Bcast", DEVICE_GPU,
                       "QEL_Tensorflow_BcastOpKernel<true, ::tensorflow::complex64>",
                       &new_bcast_kernel<true, complex64>);
    add_row<complex128>("Bcast", DEVICE_GPU,
                        "QEL_Tensorflow_BcastOpKernel<true, ::tensorflow::complex128>",
                        &new_bcast_kernel<true, complex128>);
#endif
    // CPU rows cover the integer widths, half, bfloat16, float, double, both complex types, bool
    // and tstring.
    add_row<int64_t>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::int64>",
                     &new_bcast_kernel<false, int64_t>);
    add_row<int32_t>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::int32>",
                     &new_bcast_kernel<false, int32_t>);
    add_row<uint16_t>("Bcast", DEVICE_CPU,
                      "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::uint16>",
                      &new_bcast_kernel<false, uint16_t>);
    add_row<int16_t>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::int16>",
                     &new_bcast_kernel<false, int16_t>);
    add_row<uint8_t>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::uint8>",
                     &new_bcast_kernel<false, uint8_t>);
    add_row<int8_t>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::int8>",
                    &new_bcast_kernel<false, int8_t>);
    add_row<Eigen::half>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, Eigen::half>",
                         &new_bcast_kernel<false, Eigen::half>);
    add_row<bfloat16>("Bcast", DEVICE_CPU,
                      "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::bfloat16>",
                      &new_bcast_kernel<false, bfloat16>);
    add_row<float>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, float>",
                   &new_bcast_kernel<false, float>);
    add_row<double>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, double>",
                    &new_bcast_kernel<false, double>);
    add_row<complex64>("Bcast", DEVICE_CPU,
                       "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::complex64>",
                       &new_bcast_kernel<false, complex64>);
    add_row<complex128>("Bcast", DEVICE_CPU,
                        "QEL_Tensorflow_BcastOpKernel<false, ::tensorflow::complex128>",
                        &new_bcast_kernel<false, complex128>);
    add_row<bool>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, bool>",
                  &new_bcast_kernel<false, bool>);
    // Strings have a row on the CPU only.
    add_row<tstring>("Bcast", DEVICE_CPU, "QEL_Tensorflow_BcastOpKernel<false, string>",
                     &new_bcast_kernel<false, tstring>);
#if QEL_HAVE_CUDA
    // The base AllReduce has GPU rows for float and Eigen::half only.
    add_row<float>("AllReduce", DEVICE_GPU, "QEL_Tensorflow_base_AllReduceOpKernel<true, float>",
                   &new_base_allreduce_kernel<true, float>);
    add_row<Eigen::half>("AllReduce", DEVICE_GPU,
                         "QEL_Tensorflow_base_AllReduceOpKernel<true, Eigen::half>",
                         &new_base_allreduce_kernel<true, Eigen::half>);
#endif
    // On the CPU, the base AllReduce accepts float only; any other T finds no kernel.
    add_row<float>("AllReduce", DEVICE_CPU, "QEL_Tensorflow_base_AllReduceOpKernel<false, float>",
                   &new_base_allreduce_kernel<false, float>);
    // Join has no T attribute, so its one CPU row takes no type constraint.
    add_row("Join", DEVICE_CPU, "QEL_Tensorflow_JoinOpKernel", &new_join_kernel);
  }
};

// Never read: it exists only so that its constructor runs while the library loads.
const KernelRows kernel_rows;

}  // namespace
}  // namespace tensorflow
