#include "Loopback.h"

#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

int freePort() { return freeLoopbackPort(); }

std::string fetch(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // One request per connection: the answer is read until the server closes.
    std::string closing = request;
    const size_t lineEnd = closing.find("\r\n");
    if (closing.find("\r\nConnection:") == std::string::npos && lineEnd != std::string::npos)
        closing.insert(lineEnd + 2, "Connection: close\r\n");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        ::send(fd, closing.data(), closing.size(), MSG_NOSIGNAL);
        char buffer[16384];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return answer;
}

}  // namespace bench
