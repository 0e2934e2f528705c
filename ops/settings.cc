/*
 * Reads the stall and timeline variables once, on the first call of settings(), into a
 * function-local static; seconds() checks each number and falls back to the Settings default with
 * one stderr line.
 */
#include "settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tensorflow {
namespace qel_tensorflow_context {

namespace {

// A number of seconds >= 0 from the environment, else the default.
double seconds(const char* variable, double fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // Rejects a parse that consumed nothing, left trailing text such as "5s", set errno, or gave
  // inf, NaN or a negative value.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0) {
    std::fprintf(stderr, "qel: %s=\"%s\" is not a number of seconds >= 0; using %g\n", variable,
                 text, fallback);
    return fallback;
  }
  return value;
}

Settings read_settings() {
  Settings s;
  s.stall_seconds = seconds("QEL_STALL_SECONDS", s.stall_seconds);
  s.stall_abort_seconds = seconds("QEL_STALL_ABORT_SECONDS", s.stall_abort_seconds);
  if (const char* t = std::getenv("QEL_TIMELINE")) s.timeline = t;
  return s;
}

}  // namespace

const Settings& settings() {
  static const Settings s = read_settings();
  return s;
}

}  // namespace qel_tensorflow_context
}  // namespace tensorflow
