#include "support/TempDir.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = boost::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zunacast-test-XXXXXX").string();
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
