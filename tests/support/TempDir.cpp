/*
 * Creates and removes the temporary folders tests run in, and offers helpers for local calendar
 * times and whole-file reads and writes. TempDir makes a unique folder with mkdtemp and removes
 * its whole tree on destruction. TempHome owns one, adds conf, db and logs under it, and makes it
 * the working folder until it is destroyed.
 */
#include "support/TempDir.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zunacast-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, null-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
}

TempHome::TempHome() {
    previous_ = fs::current_path().string();
    fs::create_directories(dir_.path() + "/conf");
    fs::create_directories(dir_.path() + "/db");
    fs::create_directories(dir_.path() + "/logs");
    fs::current_path(dir_.path());
}

TempHome::~TempHome() {
    boost::system::error_code ignored;
    fs::current_path(previous_, ignored);
}

int64_t localSeconds(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date, so a summer time maps to
    // the right instant.
    time.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&time));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
