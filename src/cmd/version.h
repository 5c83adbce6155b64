// The program's version and platform, as "-version" prints them.
#pragma once

namespace quillmoor::cmd {

// A release build is configured with its tag (QM_VERSION); a build from a
// checkout says dev, which is no version, so it is never updated.
#ifdef QM_BUILD_VERSION
inline constexpr const char* kVersion = QM_BUILD_VERSION;
#else
inline constexpr const char* kVersion = "dev";
#endif
inline constexpr const char* kOS = "linux";
#if defined(__x86_64__)
inline constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#else
inline constexpr const char* kArch = "unknown";
#endif

}  // namespace quillmoor::cmd
