// Free ports for servers a test starts. The port is free when returned; a test that hands it to a
// child process should expect the rare race with another process taking it first.
#pragma once

#include <string>

#include "base/error.hpp"

namespace corvantis::test {

// A port the kernel would give to a new socket bound to `address` (an IPv4 or IPv6 literal).
Result<int> freeTcpPort(const std::string& address = "127.0.0.1");
Result<int> freeUdpPort(const std::string& address = "127.0.0.1");

}  // namespace corvantis::test
