// CUDA and NCCL paths.  Compiled with QEL_HAVE_CUDA=1 in a CUDA build; the
// second half of the file stands in for them otherwise.
#include "qel_device.h"

#include <cstring>

#if QEL_HAVE_CUDA

#include <cuda_runtime.h>
#include <nccl.h>

namespace qel {
namespace {

struct Device {
  bool usable = false;
  int device = 0;  // the device that was current in qel_init
  bool nccl = false;
  // Copies share one stream: qel_memsync waits for all of them.  Each family
  // has its own stream and NCCL communicator; on a shared one, two threads'
  // collectives could be queued in different orders on different processes
  // and wait for each other forever.
  cudaStream_t copy_stream = nullptr;
  cudaStream_t streams[kFamilyCount] = {};
  ncclComm_t comms[kFamilyCount] = {};
};

Device g_device;

int check_cuda(const char* fn, cudaError_t e) {
  if (e == cudaSuccess) return QEL_SUCCESS;
  cudaGetLastError();  // clear the sticky error of the failed call
  return fail(QEL_ERR_CUDA, fn, "CUDA error: %s", cudaGetErrorString(e));
}

int check_nccl(const char* fn, ncclResult_t r) {
  if (r == ncclSuccess) return QEL_SUCCESS;
  return fail(QEL_ERR_NCCL, fn, "NCCL error: %s", ncclGetErrorString(r));
}

int first_error(int a, int b) { return a != QEL_SUCCESS ? a : b; }

int create_streams(const char* fn) {
  int rc = check_cuda(fn, cudaStreamCreateWithFlags(&g_device.copy_stream, cudaStreamNonBlocking));
  for (cudaStream_t& s : g_device.streams)
    if (rc == QEL_SUCCESS) rc = check_cuda(fn, cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  return rc;
}

int create_nccl_comms(const char* fn, MPI_Comm comm, int rank, int size) {
  // Rank 0 sends whether it could make the ids, so that the others do not
  // wait in NCCL for ids that never come.
  struct {
    int ok;
    ncclUniqueId ids[kFamilyCount];
  } message;
  std::memset(&message, 0, sizeof message);
  int rc = QEL_SUCCESS;
  if (rank == 0) {
    for (ncclUniqueId& id : message.ids)
      if (rc == QEL_SUCCESS) rc = check_nccl(fn, ncclGetUniqueId(&id));
    message.ok = rc == QEL_SUCCESS;
  }
  const int mpi_rc = check_mpi(fn, MPI_Bcast(&message, sizeof message, MPI_BYTE, 0, comm));
  if (rc != QEL_SUCCESS || mpi_rc != QEL_SUCCESS) return first_error(rc, mpi_rc);
  if (!message.ok) return fail(QEL_ERR_NCCL, fn, "NCCL error: rank 0 could not create the communicator ids");
  for (int f = 0; f < kFamilyCount && rc == QEL_SUCCESS; ++f)
    rc = check_nccl(fn, ncclCommInitRank(&g_device.comms[f], size, message.ids[f], rank));
  return rc;
}

// Calls arrive on threads whose current device may be another one (a new
// thread starts on device 0): device work is done on qel_init's device.
int use_device(const char* fn) { return check_cuda(fn, cudaSetDevice(g_device.device)); }

ncclDataType_t nccl_type(QEL_Type type) { return type == QEL_HALF ? ncclHalf : ncclFloat; }

}  // namespace

int device_init(const char* fn, Mode mode, MPI_Comm comm, int rank, int size) {
  int count = 0;
  const cudaError_t e = cudaGetDeviceCount(&count);
  if (e != cudaSuccess) {
    cudaGetLastError();
    count = 0;
  }
  if (count == 0) {
    if (mode != Mode::kNccl) return QEL_SUCCESS;
    return fail(QEL_ERR_CUDA, fn, "mode \"nccl\" needs a usable CUDA device: CUDA error: %s",
                e != cudaSuccess ? cudaGetErrorString(e) : "no device");
  }
  int rc = check_cuda(fn, cudaGetDevice(&g_device.device));
  if (rc != QEL_SUCCESS) return rc;
  g_device.usable = true;
  rc = create_streams(fn);
  if (rc == QEL_SUCCESS && mode != Mode::kMpi) {
    rc = create_nccl_comms(fn, comm, rank, size);
    g_device.nccl = rc == QEL_SUCCESS;
  }
  return rc;
}

int device_teardown(const char* fn) {
  int rc = QEL_SUCCESS;
  for (ncclComm_t& c : g_device.comms) {
    if (c != nullptr) rc = first_error(rc, check_nccl(fn, ncclCommDestroy(c)));
    c = nullptr;
  }
  for (cudaStream_t& s : g_device.streams) {
    if (s != nullptr) rc = first_error(rc, check_cuda(fn, cudaStreamDestroy(s)));
    s = nullptr;
  }
  if (g_device.copy_stream != nullptr)
    rc = first_error(rc, check_cuda(fn, cudaStreamDestroy(g_device.copy_stream)));
  g_device = Device();
  return rc;
}

bool device_usable() { return g_device.usable; }
bool nccl_active() { return g_device.nccl; }

bool is_device_pointer(const void* p) {
  if (!g_device.usable || p == nullptr) return false;
  cudaPointerAttributes attributes;
  if (cudaPointerGetAttributes(&attributes, p) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
}

int device_malloc(const char* fn, void** p, size_t bytes) {
  const int rc = use_device(fn);
  return rc != QEL_SUCCESS ? rc : check_cuda(fn, cudaMalloc(p, bytes));
}

int device_free(const char* fn, void* p) { return check_cuda(fn, cudaFree(p)); }

int copy(const char* fn, void* dst, const void* src, size_t bytes) {
  if (bytes == 0) return QEL_SUCCESS;
  if (!is_device_pointer(dst) && !is_device_pointer(src)) {
    std::memcpy(dst, src, bytes);
    return QEL_SUCCESS;
  }
  const int rc = use_device(fn);
  return rc != QEL_SUCCESS ? rc : check_cuda(fn, cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDefault, g_device.copy_stream));
}

int copy_sync(const char* fn) {
  if (!g_device.usable) return QEL_SUCCESS;
  return check_cuda(fn, cudaStreamSynchronize(g_device.copy_stream));
}

int staged_copy(const char* fn, Family family, void* dst, const void* src, size_t bytes) {
  cudaStream_t s = g_device.streams[family];
  int rc = use_device(fn);
  if (rc == QEL_SUCCESS) rc = check_cuda(fn, cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDefault, s));
  return rc != QEL_SUCCESS ? rc : check_cuda(fn, cudaStreamSynchronize(s));
}

int nccl_allreduce(const char* fn, Family family, void* buf, int64_t count, QEL_Type type,
                   bool average, DeviceEvent* done) {
  cudaStream_t s = g_device.streams[family];
  int rc = use_device(fn);
  if (rc != QEL_SUCCESS) return rc;
  rc = check_nccl(fn, ncclAllReduce(buf, buf, static_cast<size_t>(count), nccl_type(type),
                                        average ? ncclAvg : ncclSum, g_device.comms[family], s));
  if (rc != QEL_SUCCESS) return rc;
  if (done == nullptr) return check_cuda(fn, cudaStreamSynchronize(s));
  cudaEvent_t event = nullptr;
  rc = check_cuda(fn, cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
  if (rc == QEL_SUCCESS) rc = check_cuda(fn, cudaEventRecord(event, s));
  if (rc != QEL_SUCCESS) {
    // Without an event the reduction can only be completed here.
    if (event != nullptr) cudaEventDestroy(event);
    cudaStreamSynchronize(s);
    return rc;
  }
  *done = event;
  return QEL_SUCCESS;
}

int device_event_wait(const char* fn, DeviceEvent event) {
  cudaEvent_t e = static_cast<cudaEvent_t>(event);
  const int rc = check_cuda(fn, cudaEventSynchronize(e));
  cudaEventDestroy(e);
  return rc;
}

int nccl_bcast(const char* fn, void* buf, size_t bytes, int root) {
  cudaStream_t s = g_device.streams[kBcast];
  int rc = use_device(fn);
  if (rc == QEL_SUCCESS) rc = check_nccl(fn, ncclBroadcast(buf, buf, bytes, ncclUint8, root, g_device.comms[kBcast], s));
  return rc != QEL_SUCCESS ? rc : check_cuda(fn, cudaStreamSynchronize(s));
}

}  // namespace qel

#else  // !QEL_HAVE_CUDA

namespace qel {
namespace {
int no_cuda(const char* fn) { return fail(QEL_ERR_CUDA, fn, "CUDA error: this build has no CUDA support"); }
}  // namespace

int device_init(const char* fn, Mode mode, MPI_Comm, int, int) {
  if (mode != Mode::kNccl) return QEL_SUCCESS;
  return fail(QEL_ERR_CUDA, fn, "mode \"nccl\" needs a usable CUDA device: this build has no CUDA support");
}
int device_teardown(const char*) { return QEL_SUCCESS; }
bool device_usable() { return false; }
bool nccl_active() { return false; }
bool is_device_pointer(const void*) { return false; }
int device_malloc(const char* fn, void**, size_t) { return no_cuda(fn); }
int device_free(const char* fn, void*) { return no_cuda(fn); }

int copy(const char*, void* dst, const void* src, size_t bytes) {
  if (bytes != 0) std::memcpy(dst, src, bytes);
  return QEL_SUCCESS;
}
int copy_sync(const char*) { return QEL_SUCCESS; }
int staged_copy(const char* fn, Family, void*, const void*, size_t) { return no_cuda(fn); }
int nccl_allreduce(const char* fn, Family, void*, int64_t, QEL_Type, bool, DeviceEvent*) { return no_cuda(fn); }
int device_event_wait(const char* fn, DeviceEvent) { return no_cuda(fn); }
int nccl_bcast(const char* fn, void*, size_t, int) { return no_cuda(fn); }

}  // namespace qel

#endif  // QEL_HAVE_CUDA
