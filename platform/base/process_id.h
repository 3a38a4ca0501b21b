// This process's id without a system call per look: code that tells a
// child made by fork from its parent by the id asks at every use (a
// registry open, a queue task, a folder sync), several times a job.
#pragma once

#include <sys/types.h>

namespace platform {

// The id of the calling process: taken at the first call and again in the
// child of every fork (a pthread_atfork child handler registered while the
// program starts; no other child handler asks for it). A child made by a
// raw clone that runs none of this process's code after it never asks.
pid_t CurrentPid();

}  // namespace platform
