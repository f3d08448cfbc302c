#pragma once

#include <string>

// A page or included file opened for reading. Only regular files open: a folder would read as
// empty and a FIFO would block the worker that reads it.
class PageFile {
public:
    explicit PageFile(const std::string& path);
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // Appends the whole rest of the file, bytes unchanged; false on a read error.
    bool readAll(std::string& text);

private:
    int fd_ = -1;
};
