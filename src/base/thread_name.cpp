/*
 * Labels the calling thread through pthreads, from a shortened local copy.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace quillmoor::base {

void NameThisThread(const char* name) {
  char cut[16] = {};
  // The last byte stays zero and ends the name.
  std::strncpy(cut, name, sizeof cut - 1);
  (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace quillmoor::base
