#pragma once

namespace quillmoor::base {

// Names the calling thread as the system shows it (top -H, /proc, a
// debugger), cut to the 15 bytes the kernel keeps. The instance's long-lived
// threads carry their role, so a wake-up or a stuck thread can be told apart.
void NameThisThread(const char* name);

}  // namespace quillmoor::base
