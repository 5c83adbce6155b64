// Writing to a socket from a test without SIGPIPE.
#pragma once

#include <string_view>

namespace quillmoor::testsupport {

// Writes data to the socket fd; stops early, without a signal, when the peer
// has closed it (a test then sees the missing answer instead of dying), and
// then answers false.
bool SendAll(int fd, std::string_view data);

}  // namespace quillmoor::testsupport
