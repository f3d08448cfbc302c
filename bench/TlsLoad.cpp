// HTTPS requests on new connections for a fixed time from a few client threads, each connection
// either offering the TLS session of the thread's previous one or not, for the serving benchmark.
// Prints requests per second, then how many connections resumed and how many answers were not 200.
// Loopback only: it connects to 127.0.0.1.
//
// Usage: tls_load PORT PATH SECONDS THREADS new|resume [COOKIE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr long kMaxRequestsPerThread = 10'000'000;  // a bound besides the time

struct Counts {
    std::atomic<long> done{0}, resumed{0}, failed{0};
};

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void client(int port, const std::string& request, bool resume, std::chrono::steady_clock::time_point end,
            Counts& counts) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_SESSION* session = nullptr;
    std::vector<char> buffer(1 << 16);
    for (long i = 0; i < kMaxRequestsPerThread && std::chrono::steady_clock::now() < end; ++i) {
        const int fd = connectLoopback(port);
        if (fd < 0) {
            ++counts.failed;
            continue;
        }
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (resume && session) SSL_set_session(ssl, session);
        std::string head;
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            for (int got; (got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0;) {
                if (head.size() < 12) head.append(buffer.data(), std::min<size_t>(got, 12));
            }
        }
        if (head.compare(0, 12, "HTTP/1.1 200") == 0)
            ++counts.done;
        else
            ++counts.failed;
        if (SSL_session_reused(ssl)) ++counts.resumed;
        SSL_shutdown(ssl);  // a clean end keeps the session good for the next connection
        if (resume) {
            if (session) SSL_SESSION_free(session);
            session = SSL_get1_session(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }
    if (session) SSL_SESSION_free(session);
    SSL_CTX_free(context);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PORT PATH SECONDS THREADS new|resume [COOKIE]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double seconds = std::atof(argv[3]);
    const int threads = std::max(1, std::atoi(argv[4]));
    const bool resume = std::strcmp(argv[5], "resume") == 0;
    std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (argc > 6 && argv[6][0]) request += std::string("Cookie: ") + argv[6] + "\r\n";
    request += "\r\n";

    Counts counts;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> clients;
    for (int i = 0; i < threads; ++i) clients.emplace_back(client, port, request, resume, end, std::ref(counts));
    for (std::thread& thread : clients) thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f %ld %ld\n", counts.done / elapsed, counts.resumed.load(), counts.failed.load());
    return 0;
}
