// Opens COUNT plain connections to 127.0.0.1:PORT, sends one keep-alive request on each and reads
// its answer, then keeps them all open and idle. Prints "ready OPEN ANSWERED" once they are, then
// waits until its standard input ends (or HOLD_SECONDS pass) and closes them.
//
// Usage: idle_connections PORT PATH COUNT HOLD_SECONDS [COOKIE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: idle_connections PORT PATH COUNT HOLD_SECONDS [COOKIE]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                (argc > 5 ? std::string("Cookie: ") + argv[5] + "\r\n" : std::string()) + "\r\n";
    const int count = std::max(1, std::atoi(argv[3]));
    const int hold = std::max(1, std::atoi(argv[4]));

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<int> open;
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            continue;
        }
        // The answer's head and its "Content-Length" bytes.
        std::string got;
        char buffer[8192];
        for (int reads = 0; reads < 1000; ++reads) {
            const size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t at = got.find("\r\nContent-Length: ");
                const size_t length = at != std::string::npos && at < end ? std::strtoul(got.c_str() + at + 18, nullptr, 10) : 0;
                if (got.size() >= end + 4 + length) break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        if (got.compare(0, 12, "HTTP/1.1 200") == 0) ++answered;
        open.push_back(fd);
    }
    std::printf("ready %zu %d\n", open.size(), answered);
    std::fflush(stdout);
    pollfd input{0, POLLIN, 0};
    ::poll(&input, 1, hold * 1000);
    for (const int fd : open) ::close(fd);
    return 0;
}
