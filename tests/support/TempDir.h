#pragma once

#include <cstdint>
#include <string>

// A unique temporary folder, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// Makes a fresh temporary folder the working folder for the life of the object, then restores the
// previous one. The server resolves conf/, db/ and logs/ against the working folder.
class TempHome {
public:
    TempHome();
    ~TempHome();

    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
};

// Seconds since 1970 of a local calendar time, so expectations hold in any time zone.
int64_t localSeconds(int year, int month, int day, int hour, int minute = 0, int second = 0);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
