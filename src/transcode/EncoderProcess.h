#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An encoder run as a child process: no shell, an argument vector and an environment of our own,
// its own process group (so whatever it starts goes with it), an address-space and a CPU-time
// limit set in the child before the program runs, its output read through a pipe and its
// standard error kept for the log. The child is killed and reaped when this goes away, whatever
// state it is in: no orphan, no zombie.
class EncoderProcess {
public:
    struct Limits {
        int64_t memoryBytes = 0;  // RLIMIT_AS; 0: none
        int cpuSeconds = 0;       // RLIMIT_CPU; 0: none
    };

    EncoderProcess() = default;
    ~EncoderProcess();
    EncoderProcess(const EncoderProcess&) = delete;
    EncoderProcess& operator=(const EncoderProcess&) = delete;

    // Starts `program` (an absolute path) with `arguments` (argv[0] first). False with `error`
    // set when the pipes or the child cannot be made or the program cannot be executed.
    bool start(const std::string& program, const std::vector<std::string>& arguments, const Limits& limits,
               std::string& error);

    enum class Read { kData, kEnd, kTimeout };
    // Waits up to `timeoutMs` for output; kData with `length` bytes in `buffer`, kEnd when the
    // child closed its output (or a read failed), kTimeout when nothing came. Standard error is
    // drained meanwhile.
    Read read(char* buffer, size_t capacity, size_t& length, int timeoutMs);

    // Waits for the child to end after its output ended (at most `timeoutMs`, then kills it).
    // The exit status as waitpid gives it; -1 when it had to be killed.
    int finish(int timeoutMs);
    // Kills the child's whole process group at once and reaps the child.
    void kill();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // What the child wrote to standard error, its last lines (bounded).
    const std::string& errors() const { return errors_; }
    // Standard error is handed over line by line as it arrives (for the debug log).
    void setErrorLineHandler(void (*handler)(void* context, const std::string& line), void* context) {
        lineHandler_ = handler;
        lineContext_ = context;
    }

    // A textual description of a waitpid status ("exit code 1", "killed by signal 9").
    static std::string describeStatus(int status);

private:
    void drainErrors();
    void takeErrorText(const char* bytes, size_t length);
    void closePipes();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string errors_;
    std::string partialLine_;
    void (*lineHandler_)(void*, const std::string&) = nullptr;
    void* lineContext_ = nullptr;
};
