// A page of pictures over HTTPS as a browser fetches it: every picture of a list, over a few
// connections that each take the next picture as soon as their last one is in (keep-alive), or
// with one connection per picture (the TLS session resumed, as a browser would). Prints the
// median time of a page in milliseconds over ROUNDS pages, then the answers that were not 200.
// Loopback only: it connects to 127.0.0.1.
//
// Usage: picture_grid PORT URI_FILE CONNECTIONS keep|close ROUNDS [COOKIE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// One TLS connection; a closed one is opened again, offering the last session.
struct Connection {
    SSL_CTX* context = nullptr;
    SSL_SESSION* session = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    std::string pending;

    bool open(int port) {
        fd = connectLoopback(port);
        if (fd < 0) return false;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (session) SSL_set_session(ssl, session);
        if (SSL_connect(ssl) != 1) {
            close();
            return false;
        }
        return true;
    }
    void close() {
        if (ssl) {
            if (SSL_SESSION* kept = SSL_get1_session(ssl)) {
                if (session) SSL_SESSION_free(session);
                session = kept;
            }
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        fd = -1;
        pending.clear();
    }

    // Sends the request and reads its answer by its "Content-Length"; the status, or 0.
    int fetch(int port, const std::string& request) {
        if (!ssl && !open(port)) return 0;
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return 0;
        char buffer[1 << 16];
        for (int reads = 0; reads < 100000; ++reads) {
            const size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t at = pending.find("\r\nContent-Length: ");
                const size_t length = at != std::string::npos && at < end ? std::strtoul(pending.c_str() + at + 18, nullptr, 10) : 0;
                if (pending.size() >= end + 4 + length) {
                    const int status = std::atoi(pending.c_str() + 9);
                    pending.erase(0, end + 4 + length);
                    return status;
                }
            }
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) return 0;
            pending.append(buffer, static_cast<size_t>(got));
        }
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: picture_grid PORT URI_FILE CONNECTIONS keep|close ROUNDS [COOKIE]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::vector<std::string> uris;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line) && uris.size() < 100000;)
        if (!line.empty()) uris.push_back(line);
    const int connections = std::max(1, std::atoi(argv[3]));
    const bool keep = std::strcmp(argv[4], "keep") == 0;
    const int rounds = std::max(1, std::atoi(argv[5]));
    const std::string cookie = argc > 6 ? std::string("Cookie: ") + argv[6] + "\r\n" : std::string();

    std::vector<Connection> pool(static_cast<size_t>(connections));
    for (Connection& connection : pool) connection.context = SSL_CTX_new(TLS_client_method());
    std::vector<double> pages;
    std::atomic<long> failed{0};
    // The first page warms the server and the sessions up and is not counted.
    for (int round = 0; round <= rounds; ++round) {
        std::atomic<size_t> next{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (Connection& connection : pool) {
            threads.emplace_back([&, keep] {
                for (size_t i; (i = next++) < uris.size();) {
                    const std::string request = "GET " + uris[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                                                (keep ? "" : "Connection: close\r\n") + "\r\n";
                    int status = connection.fetch(port, request);
                    if (status == 0 && keep) {  // the server closed an idle connection: once more
                        connection.close();
                        status = connection.fetch(port, request);
                    }
                    if (status != 200) ++failed;
                    if (!keep) connection.close();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        if (round > 0) pages.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    for (Connection& connection : pool) {
        connection.close();
        if (connection.session) SSL_SESSION_free(connection.session);
        SSL_CTX_free(connection.context);
    }
    std::sort(pages.begin(), pages.end());
    std::printf("%.1f %ld\n", pages[pages.size() / 2], failed.load());
    return 0;
}
