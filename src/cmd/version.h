// The program's version and platform, as "-version" prints them.
#pragma once

namespace quillmoor::cmd {

inline constexpr const char* kVersion = "dev";
inline constexpr const char* kOS = "linux";
#if defined(__x86_64__)
inline constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#else
inline constexpr const char* kArch = "unknown";
#endif

}  // namespace quillmoor::cmd
