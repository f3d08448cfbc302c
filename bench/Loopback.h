// Loopback sockets for the benchmarks that drive a server in the same process.
#pragma once

#include <string>

namespace bench {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// One request on its own connection to 127.0.0.1:`port`; the whole answer, read until the server
// closes. Empty when the connection fails.
std::string fetch(int port, const std::string& request);

}  // namespace bench
