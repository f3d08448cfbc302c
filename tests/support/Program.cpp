/*
 * Launches the built executable as a child process with its standard streams redirected to files,
 * for end-to-end tests. spawn forks and execs, and waitExit polls for the exit against a deadline,
 * killing the child on overrun. runProgram feeds input from a temp file and collects both outputs
 * once the child is gone. BackgroundProgram leaves the child running, reads its capture files on
 * demand, and sets pid_ to -1 once the child is reaped so it is not signalled again.
 */
#include "support/Program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/TempDir.h"

#ifndef ZUNACAST_EXECUTABLE
#error "ZUNACAST_EXECUTABLE must name the built program"
#endif

std::string zunacastExecutable() { return ZUNACAST_EXECUTABLE; }

namespace {
// argv is built before fork, so the child only calls dup2, execv and _exit. `executable` is taken
// by value and `copies` holds the arguments, so data() yields writable pointers that live until
// execv. An exit code of 127 means execv failed in the child.
pid_t spawn(std::string executable, const std::vector<std::string>& arguments, int in, int out, int err) {
    std::vector<char*> argv;
    argv.push_back(executable.data());
    std::vector<std::string> copies(arguments);
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// Bounded wait for a child; its exit code, or -1 when it did not exit normally in time.
int waitExit(pid_t pid, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Polled every 10 ms; a death by signal also yields -1.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // On timeout the child is killed and then reaped with a blocking wait, so no zombie is
        // left.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}  // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments, const std::string& input, int timeoutSeconds,
                         const std::string& executable) {
    TempDir capture;
    writeFile(capture.file("in"), input);
    const int in = ::open(capture.file("in").c_str(), O_RDONLY);
    const int out = ::open(capture.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(capture.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The parent closes its copies right after spawning, so the child holds the only open
    // descriptors to the capture files.
    const pid_t pid = spawn(executable, arguments, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    ProgramResult result;
    result.exitCode = waitExit(pid, timeoutSeconds);
    // Read after waitExit, once the child has exited or has been killed and reaped.
    result.out = readFile(capture.file("out"));
    result.err = readFile(capture.file("err"));
    return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& arguments, const std::string& captureDir,
                                     const std::string& executable)
    : outPath_(captureDir + "/stdout"), errPath_(captureDir + "/stderr") {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn(executable, arguments, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
}

BackgroundProgram::~BackgroundProgram() {
    // Only a still-running child is killed, and reaping is bounded to 10 seconds.
    if (pid_ > 0) stop(SIGKILL, 10);
}

bool BackgroundProgram::waitForOutput(const std::string& text, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        int status = 0;
        // After the reap, pid_ becomes -1 so stop and the destructor skip this child. Output is
        // checked once more because the child may have written the text just before exiting.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int BackgroundProgram::stop(int signal, int timeoutSeconds) {
    // Once waitForOutput has reaped the child, stop returns -1 rather than its exit code.
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const int code = waitExit(pid_, timeoutSeconds);
    pid_ = -1;
    return code;
}

std::string BackgroundProgram::out() const { return readFile(outPath_); }
std::string BackgroundProgram::err() const { return readFile(errPath_); }
