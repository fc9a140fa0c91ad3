// Counts detached threads: a test binary that links detached_threads.cpp takes the process's
// pthread_detach (which std::thread::detach calls), counts each call and passes it on.
#pragma once

namespace corvantis::test {

// Threads detached in this process so far.
int detachedThreads();

}  // namespace corvantis::test
