#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Runs the real zunacast executable (its path comes from the build) for end-to-end tests.
std::string zunacastExecutable();

struct ProgramResult {
    int exitCode = -1;  // -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

// Runs to completion with `input` on standard input; killed after `timeoutSeconds`. `executable`
// replaces the built program (an installed copy, say).
ProgramResult runProgram(const std::vector<std::string>& arguments, const std::string& input = "",
                         int timeoutSeconds = 60, const std::string& executable = zunacastExecutable());

// A server process in the background; standard output and error go to files in `captureDir`.
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& arguments, const std::string& captureDir,
                      const std::string& executable = zunacastExecutable());
    ~BackgroundProgram();  // kills the process when still running

    // Bounded wait until standard output holds `text`.
    bool waitForOutput(const std::string& text, int timeoutSeconds = 60);
    // Sends `signal` and waits (bounded) for the exit; the exit code, or -1.
    int stop(int signal, int timeoutSeconds = 60);

    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
};
