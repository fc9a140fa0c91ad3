#include "support/detached_threads.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {
std::atomic<int> detached{0};
}

// The executable's definition comes before the C library's for every caller in the process,
// std::thread::detach in the C++ runtime included.
extern "C" int pthread_detach(pthread_t thread) noexcept {
    using Fn = int (*)(pthread_t);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_detach"));
    ++detached;
    return real(thread);
}

namespace corvantis::test {

int detachedThreads() { return detached.load(); }

}  // namespace corvantis::test
