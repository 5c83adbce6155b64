// What the processor this runs on can do, asked at run time.
#pragma once

namespace quillmoor::base {

// Whether the processor runs AVX2 instructions. Safe before main: it sets up
// the compiler's processor model itself, ahead of the library's own set-up.
inline bool CpuHasAVX2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace quillmoor::base
