// Script pages against static files: the real server on a loopback port in a temporary home, 20
// clients requesting a small page (a loop of 100 writeLine calls) as fast as they can, then a
// static file of the same bytes. Prints pages per second for both and their ratio. Not a test: run
// it by hand (build target script_benchmark), optionally with the seconds per phase as argument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "core/Home.h"
#include "http/HttpServer.h"
#include "startup/Core.h"

namespace fs = boost::filesystem;

using bench::fetch;
using bench::freePort;

namespace {

constexpr int kClients = 20;
constexpr const char* kPage =
    "<? for (var i = 0; i < 100; ++i) response.writeLine('line ' + i + ' of a small script page'); ?>";

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string bodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Requests per second of `uri` over `seconds` with kClients clients; -1 when an answer was wrong.
double measure(int port, const std::string& uri, const std::string& body, double seconds) {
    const std::string request = "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::atomic<long> done{0};
    std::atomic<bool> wrong{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                const std::string answer = fetch(port, request);
                if (bodyOf(answer) != body && !wrong.exchange(true))
                    std::fprintf(stderr, "wrong answer for %s:\n%.300s\n", uri.c_str(), answer.c_str());
                ++done;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    return wrong ? -1e9 : done / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    char pattern[] = "/tmp/zunacast-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    const std::string dist = Home::distDirectory(argv[0]);
    writeFile(home + "/db/server.db.sql", readFile(dist + "/db/server.db.sql"));
    writeFile(home + "/db/index.db.sql", readFile(dist + "/db/index.db.sql"));
    const int port = freePort();
    writeFile(home + "/conf/server.xml",
              "<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                  std::to_string(port) + "</serverPort><maxWorkers>" + std::to_string(kClients) +
                  "</maxWorkers>"
                  // One address opens all the connections: a closed one may still count for a moment.
                  "<maxConnectionsPerAddress>1000</maxConnectionsPerAddress></connector></httpServer></server>");
    writeFile(home + "/conf/users.xml", "<users></users><groups></groups>");
    writeFile(home + "/conf/sites.xml",
              "<sites><site><name>bench</name><root>www</root><path></path><authType>basic</authType>"
              "<permissions><permission><allowed>true</allowed></permission></permissions></site></sites>");
    writeFile(home + "/www/_public/page.zuna", kPage);
    if (::chdir(home.c_str()) != 0) return 1;

    createManagers();
    int result = 1;
    if (Core::initialize(nullptr, nullptr) == 0 && HttpServer::instance()->start()) {
        const std::string request = "GET /_public/page.zuna HTTP/1.1\r\nHost: localhost\r\n\r\n";
        const std::string page = bodyOf(fetch(port, request));
        writeFile(home + "/www/_public/static.txt", page);
        // Every worker makes its script context on its first page: warm them all up first.
        measure(port, "/_public/page.zuna", page, 1.0);

        // Alternating halves, so that a change in the machine's load weighs on both figures alike.
        double pages = 0, files = 0;
        for (int round = 0; round < 2; ++round) {
            pages += measure(port, "/_public/page.zuna", page, seconds / 2) / 2;
            files += measure(port, "/_public/static.txt", page, seconds / 2) / 2;
        }
        std::printf("Script page of %zu bytes, %d clients, %.0f s each, %u cores\n", page.size(), kClients, seconds,
                    std::thread::hardware_concurrency());
        std::printf("  script page: %8.0f pages/s\n", pages);
        std::printf("  static file: %8.0f files/s\n", files);
        if (pages > 0 && files > 0) std::printf("  ratio:       %8.2f of the static figure\n", pages / files);
        result = pages > 0 && files > 0 ? 0 : 1;
        if (result != 0) std::printf("  an answer was wrong\n");
    }
    Core::cleanup(nullptr, nullptr);
    fs::remove_all(home);
    return result;
}
