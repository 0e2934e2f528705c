// Loading the CUDA runtime and NCCL at run time (see qel_cuda_api.h).
#if QEL_HAVE_CUDA

#include <dlfcn.h>

#include <mutex>

#include "qel_cuda_api.h"

namespace {

// Every symbol or none: a half-filled table would fail later in odd places.
template <class Fill>
bool load(const char* soname, Fill&& fill) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  if (fill(handle)) return true;
  dlclose(handle);
  return false;
}

#define QEL_LOOKUP(name) \
  ok = ok && (api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name))) != nullptr;
#define QEL_CLEAR(name) api.name = nullptr;

QelCudaApi load_all() {
  QelCudaApi api{};
  api.cudart = load("libcudart.so.12", [&](void* handle) {
    bool ok = true;
    QEL_CUDART_FUNCTIONS(QEL_LOOKUP)
    QEL_LOOKUP(cudaMalloc)
    if (!ok) { QEL_CUDART_FUNCTIONS(QEL_CLEAR) QEL_CLEAR(cudaMalloc) }
    return ok;
  });
  // NCCL is of no use without the runtime.
  api.nccl = api.cudart && load("libnccl.so.2", [&](void* handle) {
    bool ok = true;
    QEL_NCCL_FUNCTIONS(QEL_LOOKUP)
    if (!ok) { QEL_NCCL_FUNCTIONS(QEL_CLEAR) }
    return ok;
  });
  return api;
}

#undef QEL_LOOKUP
#undef QEL_CLEAR

}  // namespace

const QelCudaApi* qel_cuda_api(void) {
  // Never unloaded: the runtime stays in the process until it ends.
  static const QelCudaApi* const api = new QelCudaApi(load_all());
  return api;
}

#endif  // QEL_HAVE_CUDA
