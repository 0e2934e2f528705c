// What the stand-in device (standin.cc) tells its tests.
#ifndef QEL_TESTS_STANDIN_STANDIN_H_
#define QEL_TESTS_STANDIN_STANDIN_H_

extern "C" {
// The NCCL call log of this process, one line per call.
int qel_standin_log_lines(void);
const char* qel_standin_log_line(int i);
void qel_standin_clear_log(void);
// Work that mixed devices (see standin.cc).
int qel_standin_mismatches(void);
// Calls made so far of "cudaMalloc", "cudaFree", "cudaMemcpyAsync", ...
long qel_standin_count(const char* what);
}

#endif  // QEL_TESTS_STANDIN_STANDIN_H_
