/*
 * Runs an encoder as a child process and reads its output. start makes three close-on-exec pipes
 * (output, standard error and a status pipe), then forks; the child sets its group, signals,
 * limits and descriptors before execve, and the parent learns of a failed exec from an errno on
 * the status pipe. read polls output and standard error together, passing standard error through
 * takeErrorText into the bounded errors_ and the optional line handler. finish closes output and
 * waits for the exit, kill ends the whole group; both reap the child and close the pipes, so the
 * order is start, read, then finish or kill.
 */
#include "transcode/EncoderProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/Utilities.h"

namespace {

// Kept of the child's standard error for the answer's log line: its last bytes.
constexpr size_t kKeptErrorBytes = 4096;

// Closes only valid descriptors and always leaves -1, so repeated calls and start's cleanup are
// harmless.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Only async-signal-safe calls between fork and exec: the server has many threads.
[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp, int in, int out, int err,
                           int status, const EncoderProcess::Limits& limits) {
    ::setpgid(0, 0);
    // The child inherits the forking thread's mask and dispositions, and ignored signals stay
    // ignored across exec, so the mask is cleared and these signals reset to default.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard;
    std::memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(signal, &standard, nullptr);
    // Address-space limit with equal soft and hard values; 0 leaves it unset.
    if (limits.memoryBytes > 0) {
        const rlimit memory{static_cast<rlim_t>(limits.memoryBytes), static_cast<rlim_t>(limits.memoryBytes)};
        ::setrlimit(RLIMIT_AS, &memory);
    }
    if (limits.cpuSeconds > 0) {
        // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
        const rlimit cpu{static_cast<rlim_t>(limits.cpuSeconds), static_cast<rlim_t>(limits.cpuSeconds + 1)};
        ::setrlimit(RLIMIT_CPU, &cpu);
    }
    // No core files from a crashing encoder.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // A dup2 failure is reported like a failed exec: its errno over the status pipe, then exit
    // 127.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        const int error = errno;
        (void)!::write(status, &error, sizeof error);
        ::_exit(127);
    }
    // Nothing of the server's (sockets, databases) reaches the encoder: every other descriptor
    // closes at exec, the status pipe too.
    constexpr unsigned kCloseRangeCloexec = 4;
    // Flag value 4 marks every descriptor from 3 up close-on-exec instead of closing it, so the
    // status pipe stays open until execve succeeds. If the call fails, the loop closes 3 to 65535
    // directly, sparing the status pipe.
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != status) ::close(fd);
        }
    }
    ::execve(program, argv, envp);
    // execve returns only on failure; its errno goes over the status pipe for the parent's read.
    const int error = errno;
    (void)!::write(status, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

EncoderProcess::~EncoderProcess() { kill(); }

bool EncoderProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                           const Limits& limits, std::string& error) {
    // Any earlier child is killed and reaped first, so one object runs at most one child.
    kill();
    errors_.clear();
    partialLine_.clear();
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, statusPipe[2] = {-1, -1};
    // Standard input is /dev/null, so the encoder never waits on the server's input.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto fail = [&](const std::string& what) {
        error = what + " [" + std::strerror(errno) + "]";
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &statusPipe[0], &statusPipe[1], &in})
            closeQuietly(*fd);
        return false;
    };
    if (in < 0) return fail("Could not open /dev/null");
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(statusPipe, O_CLOEXEC) != 0)
        return fail("Could not make pipes");

    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    // argv points into arguments; the child uses its own copy of that memory after the fork.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // A fixed environment: the server's own carries nothing the encoder should see.
    static char path[] = "PATH=/usr/bin:/bin";
    // Static storage keeps these strings writable, as execve's char* array requires.
    static char locale[] = "LC_ALL=C";
    char* envp[] = {path, locale, nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) return fail("Could not start the encoder");
    // runChild never returns, so only the parent continues below.
    if (pid == 0) runChild(program.c_str(), argv.data(), envp, in, outPipe[1], errPipe[1], statusPipe[1], limits);

    // Both sides set the group, so a kill right after the fork reaches it either way.
    ::setpgid(pid, pid);
    pid_ = pid;
    // The parent drops the child's ends, leaving the child the only writer, so end-of-file on out_
    // and err_ means the child closed them or exited.
    closeQuietly(in);
    closeQuietly(outPipe[1]);
    closeQuietly(errPipe[1]);
    closeQuietly(statusPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];

    // The status pipe closes at a successful exec; an errno arrives when it failed.
    int childErrno = 0;
    ssize_t got;
    do {
        // Blocks until the exec succeeds (close-on-exec gives 0 bytes) or an errno arrives (sizeof
        // childErrno bytes); EINTR is retried.
        got = ::read(statusPipe[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    closeQuietly(statusPipe[0]);
    if (got == static_cast<ssize_t>(sizeof childErrno)) {
        kill();
        error = "Could not run " + program + " [" + std::strerror(childErrno) + "]";
        return false;
    }
    return true;
}

// errors_ keeps the last 4096 bytes: after 5000 bytes in all, the first 904 are dropped. Lines
// split on newline lose a trailing carriage return, empty lines are skipped, and an unfinished
// tail over 4096 bytes is discarded.
void EncoderProcess::takeErrorText(const char* bytes, size_t length) {
    errors_.append(bytes, length);
    if (errors_.size() > kKeptErrorBytes) errors_.erase(0, errors_.size() - kKeptErrorBytes);
    if (!lineHandler_) return;
    partialLine_.append(bytes, length);
    size_t start = 0;
    for (size_t end; (end = partialLine_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = partialLine_.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lineHandler_(lineContext_, line);
    }
    partialLine_.erase(0, start);
    if (partialLine_.size() > kKeptErrorBytes) partialLine_.clear();
}

// Poll timeout 0 reads only what is ready now; at end or error err_ is closed, so later polls
// leave it out.
void EncoderProcess::drainErrors() {
    if (err_ < 0) return;
    char buffer[2048];
    for (;;) {
        pollfd one{err_, POLLIN, 0};
        if (::poll(&one, 1, 0) <= 0) return;
        const ssize_t got = ::read(err_, buffer, sizeof buffer);
        if (got <= 0) {
            closeQuietly(err_);
            return;
        }
        takeErrorText(buffer, static_cast<size_t>(got));
    }
}

EncoderProcess::Read EncoderProcess::read(char* buffer, size_t capacity, size_t& length, int timeoutMs) {
    length = 0;
    if (out_ < 0) return Read::kEnd;
    // One deadline covers the whole call, so standard-error wakeups do not extend the wait for
    // output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const int count = err_ >= 0 ? 2 : 1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Read::kTimeout;
        const int ready = ::poll(fds, count, static_cast<int>(left));
        // Any poll error other than EINTR is treated as the end of output.
        if (ready < 0) {
            if (errno == EINTR) continue;
            closeQuietly(out_);
            return Read::kEnd;
        }
        if (ready == 0) return Read::kTimeout;
        if (count == 2 && fds[1].revents != 0) drainErrors();
        if (fds[0].revents != 0) {
            ssize_t got;
            do {
                got = ::read(out_, buffer, capacity);
            } while (got < 0 && errno == EINTR);
            // End-of-file or a failed read closes out_, so every later call returns kEnd at once.
            if (got <= 0) {
                closeQuietly(out_);
                return Read::kEnd;
            }
            length = static_cast<size_t>(got);
            return Read::kData;
        }
    }
}

// Returns -1 without a child. Output is closed first, so a child still writing gets SIGPIPE, its
// default action after runChild's reset; the exit is polled every 2 ms.
int EncoderProcess::finish(int timeoutMs) {
    if (pid_ <= 0) return -1;
    closeQuietly(out_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        drainErrors();
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // A waitpid failure other than EINTR also ends the wait, and the status returned is then
        // -1.
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            // What it started goes with it.
            ::kill(-pid_, SIGKILL);
            pid_ = -1;
            // Its last words arrive after its output closed.
            if (err_ >= 0) {
                // These reads block until every writer of standard error has closed, collecting
                // all remaining text.
                char buffer[2048];
                ssize_t got;
                while ((got = ::read(err_, buffer, sizeof buffer)) > 0) takeErrorText(buffer, static_cast<size_t>(got));
            }
            closePipes();
            // An unfinished last line is still handed to the line handler before being cleared.
            if (!partialLine_.empty() && lineHandler_) lineHandler_(lineContext_, partialLine_);
            partialLine_.clear();
            return done == -1 ? -1 : status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void EncoderProcess::kill() {
    // The child is signalled through its group and directly, then reaped with a blocking waitpid
    // that retries on EINTR.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    closePipes();
}

void EncoderProcess::closePipes() {
    closeQuietly(out_);
    closeQuietly(err_);
}

std::string EncoderProcess::describeStatus(int status) {
    // Negative values are what finish returns after a kill or failed wait; an exit status of 1
    // reads "exit code 1".
    if (status < 0) return "stopped";
    if (WIFEXITED(status)) return "exit code " + toString(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + toString(WTERMSIG(status));
    return "status " + toString(status);
}
