/*
 * Sends a whole buffer through a socket, looping because one send may take only part of it.
 */
#include "testsupport/send_all.h"

#include <sys/socket.h>

#include <cerrno>

namespace quillmoor::testsupport {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // Interrupted before any byte was taken, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace quillmoor::testsupport
