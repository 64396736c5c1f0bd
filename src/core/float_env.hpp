// Floating-point environment of a computing thread: denormal results of single-precision
// arithmetic are flushed to zero (flush-to-zero only; denormal inputs are used as they are).
#pragma once

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace kramol {

inline void enable_flush_to_zero() {
#if defined(__SSE__) || defined(__x86_64__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
#endif
}

inline bool flush_to_zero_enabled() {
#if defined(__SSE__) || defined(__x86_64__)
  return _MM_GET_FLUSH_ZERO_MODE() == _MM_FLUSH_ZERO_ON;
#else
  return true;
#endif
}

}  // namespace kramol
