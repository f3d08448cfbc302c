#include "http/ConnectionLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/LogManager.h"
#include "http/AddressLimits.h"
#include "http/HttpConnection.h"
#include "http/RequestReader.h"
#include "http/Socket.h"
#include "http/WorkerPool.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCategory = "HttpConnector";
// A failing wait is retried after this pause rather than in a busy loop.
constexpr int64_t kSelectRetryMilliseconds = 100;
// When the process is out of descriptors, accepting pauses this long rather than spinning.
constexpr int64_t kAcceptPauseMilliseconds = 100;
// At most this many accepts, and this many receives on one connection, before the I/O thread
// turns to the others.
constexpr int kAcceptsPerTurn = 64;
constexpr int kReceivesPerTurn = 16;
// How long a worker that has just answered on a kept connection waits for the next request before
// it gives the connection back to the I/O thread: long enough for a client that asks again as soon
// as it has read the answer, short enough that a connection going idle holds the worker no longer.
constexpr int64_t kNextRequestWaitMicroseconds = 1000;
// Descriptors kept free of connections for files, databases and logs.
constexpr rlim_t kReservedHandles = 128;

const std::string kTimeoutAnswer =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

rlim_t raiseOpenHandleLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

}  // namespace

ConnectionLoop::ConnectionLoop(WorkerPool& pool, AddressLimits& limits)
    : pool_(pool), limits_(limits), thread_(this) {}

ConnectionLoop::~ConnectionLoop() { stop(); }

bool ConnectionLoop::open(const HttpConnectorSettings& settings) {
    settings_ = settings;
    const rlim_t handles = raiseOpenHandleLimit();
    connectionLimit_ = settings_.maxConnections < 0 ? SIZE_MAX : static_cast<size_t>(settings_.maxConnections);
    if (handles != RLIM_INFINITY) {
        connectionLimit_ = std::min<size_t>(connectionLimit_, handles > 2 * kReservedHandles
                                                                  ? static_cast<size_t>(handles - kReservedHandles)
                                                                  : static_cast<size_t>(handles / 2));
    }
    std::unique_ptr<ListeningSocket> listening(new ListeningSocket);
    switch (listening->open(settings_.serverAddress, settings_.serverPort)) {
        case ListeningSocket::OpenResult::kListening: break;
        case ListeningSocket::OpenResult::kInvalidPort: LOG_WARNING(kCategory, "Invalid server port"); return false;
        case ListeningSocket::OpenResult::kInvalidAddress:
            LOG_WARNING(kCategory, "Invalid server address");
            return false;
        case ListeningSocket::OpenResult::kCouldNotBind:
            LOG_WARNING(kCategory, "Could not bind at server address");
            return false;
    }
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    const int waker = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.fd = listening->handle();
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = waker;
    if (poller < 0 || waker < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, listen.data.fd, &listen) != 0 ||
        epoll_ctl(poller, EPOLL_CTL_ADD, waker, &wake) != 0) {
        LOG_WARNING(kCategory, "Socket error");
        if (poller >= 0) ::close(poller);
        if (waker >= 0) ::close(waker);
        return false;
    }
    pollFd_ = poller;
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        wakeFd_ = waker;
    }
    listening_ = std::move(listening);
    return true;
}

bool ConnectionLoop::start() { return listening_ && thread_.start(); }

void ConnectionLoop::stop() {
    if (!listening_) return;
    thread_.requestStop();
    wake();
    thread_.join(0);
    listening_->close();
    listening_.reset();
    ::close(pollFd_);
    pollFd_ = -1;
    std::vector<std::unique_ptr<HttpConnection>> kept;
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        ::close(wakeFd_);
        wakeFd_ = -1;
        kept.swap(kept_);
    }
}

void ConnectionLoop::wake() {
    std::lock_guard<std::mutex> lock(keptMutex_);
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof(one)) < 0) {
        // The counter cannot overflow here; a failed write leaves the thread to its next wake-up.
    }
}

void ConnectionLoop::keep(std::unique_ptr<HttpConnection> connection) {
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        if (!thread_.isStopRequested() && wakeFd_ >= 0) {
            kept_.push_back(std::move(connection));
            const uint64_t one = 1;
            if (::write(wakeFd_, &one, sizeof(one)) < 0) {
                // The counter cannot overflow here.
            }
            return;
        }
    }
    connection.reset();  // stopping: closed
}

void ConnectionLoop::run() {
    std::vector<epoll_event> events(256);
    const int listening = listening_->handle();
    while (!thread_.isStopRequested()) {
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        auto waitUntil = [&](Clock::time_point when) {
            const int64_t milliseconds =
                std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1);
            const int bounded = static_cast<int>(std::min<int64_t>(milliseconds, 60000));
            timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
        };
        if (!deadlines_.empty()) waitUntil(deadlines_.begin()->first);
        if (acceptPaused_) waitUntil(acceptPausedUntil_);

        const int count = epoll_wait(pollFd_, events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0) {
            if (errno == EINTR) continue;
            LOG_WARNING(kCategory, "Socket error");
            thread_.sleep(kSelectRetryMilliseconds);
            continue;
        }
        for (int i = 0; i < count && !thread_.isStopRequested(); ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_) {
                uint64_t wakes = 0;
                if (::read(wakeFd_, &wakes, sizeof(wakes)) < 0) {
                    // Nothing to read: another wake-up took it.
                }
                takeKept();
                continue;
            }
            if (fd == listening) acceptWaiting();
            else receive(fd);
        }
        if (acceptPaused_ && Clock::now() >= acceptPausedUntil_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listening;
            epoll_ctl(pollFd_, EPOLL_CTL_MOD, listening, &event);
            acceptPaused_ = false;
        }
        expire();
    }
    // Connections still arriving are closed without an answer.
    deadlines_.clear();
    idle_.clear();
    idleCount_ = 0;
    receiving_.clear();
}

void ConnectionLoop::acceptWaiting() {
    const HttpConnection::Security security =
        settings_.sslEnabled ? HttpConnection::Security::kTls : HttpConnection::Security::kPlain;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        PeerAddress peer;
        Socket socket = listening_->accept(peer);
        if (!socket.isOpen()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the waiting connections stay in the backlog until some close.
                epoll_event event{};
                event.data.fd = listening_->handle();
                epoll_ctl(pollFd_, EPOLL_CTL_MOD, event.data.fd, &event);
                acceptPaused_ = true;
                acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(kAcceptPauseMilliseconds);
            }
            return;
        }
        admit(std::unique_ptr<HttpConnection>(new HttpConnection(std::move(socket), peer, security,
                                                                 settings_.bufferSize, settings_.clientTimeout)));
    }
}

void ConnectionLoop::admit(std::unique_ptr<HttpConnection> connection) {
    const uint32_t address = connection->getPeerIpv4();
    // A client's own idle connections make room for its new one before it is turned away.
    if (!limits_.enter(address) && !(closeOldestIdle(address) && limits_.enter(address))) {
        ++refusedForAddress_;
        LOG_DEBUG(kCategory, "Connection from %s closed: %d connections open from that address (%llu refused)",
                  PeerAddress{address, 0}.dotted().c_str(), settings_.maxConnectionsPerAddress,
                  static_cast<unsigned long long>(refusedForAddress_));
        return;  // closed at once, without a byte
    }
    limits_.opened();
    // The cap is on connections that hold no worker: those arriving, waiting for one or idle
    // between requests. A connection being served leaves its place at once, so a client that
    // opens the next connection as soon as the last byte of an answer is in is not refused while
    // the worker finishes the old one.
    connection->setAddressSlotHook([this, address] { limits_.leave(address); });
    connection->setReleaseHook([this] { limits_.closed(); });

    // When full, the connection idle longest goes before a new client is turned away.
    if (receiving_.size() + pool_.getPendingCount() >= connectionLimit_ && !closeOldestIdle(0)) {
        // Beyond every bound: a plain client is told to come back; a TLS one would first need a
        // handshake, which is not worth it now.
        connection->refuse(settings_.sslEnabled ? std::string() : kBusyAnswer);
        return;
    }
    startReceiving(std::move(connection), false);
}

void ConnectionLoop::startReceiving(std::unique_ptr<HttpConnection> connection, bool kept) {
    const int fd = connection->getHandle();
    Receiving receiving;
    receiving.reader.reset(new RequestReader(connection->getRequest(), connection->getResponse(),
                                             static_cast<uint32_t>(settings_.maxHeaderSize),
                                             static_cast<uint32_t>(settings_.maxPostSize)));
    receiving.connection = std::move(connection);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return;
    Receiving& held = receiving_[fd] = std::move(receiving);
    if (!kept) {
        // The handshake and the head share one deadline counted from the accept.
        setDeadline(held, fd, Clock::now() + std::chrono::milliseconds(std::max(settings_.clientTimeout, 0)));
        return;
    }
    held.idleSequence = nextIdleSequence_++;
    idle_[held.idleSequence] = fd;
    idleCount_ = idle_.size();
    setDeadline(held, fd, Clock::now() + std::chrono::milliseconds(std::max(settings_.keepAliveTimeout, 0)));
    // A pipelined request may have arrived whole with the last one; TLS may hold decrypted bytes
    // that the socket no longer shows.
    const std::string leftover = held.connection->takeLeftover();
    if (!leftover.empty() && consume(fd, held, leftover.data(), leftover.size())) return;
    receive(fd);
}

void ConnectionLoop::takeKept() {
    std::vector<std::unique_ptr<HttpConnection>> kept;
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        kept.swap(kept_);
    }
    for (std::unique_ptr<HttpConnection>& connection : kept) {
        const uint32_t address = connection->getPeerIpv4();
        // A client that opened more connections meanwhile has this one closed rather than exceed its cap.
        if (!limits_.enter(address)) continue;
        connection->setAddressSlotHook([this, address] { limits_.leave(address); });
        // Idle connections count against the server's bound too; the oldest makes room.
        if (receiving_.size() + pool_.getPendingCount() >= connectionLimit_) closeOldestIdle(0);
        startReceiving(std::move(connection), true);
    }
}

bool ConnectionLoop::closeOldestIdle(uint32_t address) {
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        auto found = receiving_.find(it->second);
        if (found == receiving_.end()) continue;
        if (address != 0 && found->second.connection->getPeerIpv4() != address) continue;
        release(it->second);  // closed as it goes
        return true;
    }
    return false;
}

void ConnectionLoop::leaveIdle(Receiving& receiving) {
    if (receiving.idleSequence == 0) return;
    idle_.erase(receiving.idleSequence);
    idleCount_ = idle_.size();
    receiving.idleSequence = 0;
}

void ConnectionLoop::setDeadline(Receiving& receiving, int fd, Clock::time_point deadline) {
    deadlines_.erase({receiving.deadline, fd});
    receiving.deadline = deadline;
    deadlines_.insert({deadline, fd});
}

void ConnectionLoop::watchForWriting(Receiving& receiving, int fd, bool writing) {
    if (receiving.writing == writing) return;
    receiving.writing = writing;
    epoll_event event{};
    event.events = writing ? EPOLLOUT : EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(pollFd_, EPOLL_CTL_MOD, fd, &event);
}

std::unique_ptr<HttpConnection> ConnectionLoop::release(int fd) {
    auto found = receiving_.find(fd);
    if (found == receiving_.end()) return nullptr;
    epoll_ctl(pollFd_, EPOLL_CTL_DEL, fd, nullptr);
    deadlines_.erase({found->second.deadline, fd});
    leaveIdle(found->second);
    std::unique_ptr<HttpConnection> connection = std::move(found->second.connection);
    receiving_.erase(found);
    return connection;
}

void ConnectionLoop::receive(int fd) {
    auto found = receiving_.find(fd);
    if (found == receiving_.end()) return;
    Receiving& receiving = found->second;
    HttpConnection& connection = *receiving.connection;

    if (connection.needsHandshake()) {
        switch (connection.continueHandshake()) {
            case HttpConnection::Step::kDone: watchForWriting(receiving, fd, false); break;
            case HttpConnection::Step::kWantRead: watchForWriting(receiving, fd, false); return;
            case HttpConnection::Step::kWantWrite: watchForWriting(receiving, fd, true); return;
            case HttpConnection::Step::kFailed: release(fd); return;
        }
    }

    const size_t bufferSize = static_cast<size_t>(std::max(settings_.bufferSize, 2));
    std::vector<char> buffer(bufferSize);
    for (int i = 0; i < kReceivesPerTurn; ++i) {
        bool wantWrite = false;
        const ssize_t received = connection.receiveNow(buffer.data(), bufferSize - 1, wantWrite);
        if (received == 0) {
            release(fd);  // the peer closed before its request was complete
            return;
        }
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watchForWriting(receiving, fd, wantWrite);
                return;
            }
            LOG_DEBUG("HttpWorker", "Socket error during recv (%d)", errno);
            release(fd);
            return;
        }
        watchForWriting(receiving, fd, false);
        if (consume(fd, receiving, buffer.data(), static_cast<size_t>(received))) return;
    }
}

bool ConnectionLoop::consume(int fd, Receiving& receiving, const char* data, size_t length) {
    if (receiving.idleSequence != 0) {
        // The next request has begun: it gets the time of a request, not of an idle connection.
        leaveIdle(receiving);
        setDeadline(receiving, fd, Clock::now() + std::chrono::milliseconds(std::max(settings_.clientTimeout, 0)));
    }
    const bool hadHead = receiving.reader->isHeadComplete();
    if (receiving.reader->feed(data, length)) {
        std::string leftover = receiving.reader->takeLeftover();
        std::unique_ptr<HttpConnection> connection = release(fd);
        connection->setLeftover(std::move(leftover));
        handOver(std::move(connection));
        return true;
    }
    if (!receiving.reader->isHeadComplete()) return false;
    const uint64_t rate = static_cast<uint64_t>(std::max(settings_.minBodyRate, 1));
    if (!hadHead) {
        if (receiving.reader->wantsContinue()) {
            if (!receiving.connection->sendContinue()) {
                release(fd);
                return true;
            }
            receiving.reader->continueSent();
        }
        // The body gets its own time: clientTimeout, and what its length needs at the least rate.
        receiving.bodyStart = Clock::now();
    }
    // A chunked body's length is known only as it arrives: each byte in buys the time the next
    // one may take at the least rate.
    const uint64_t bodyBytes = receiving.reader->isChunked() ? receiving.reader->getBodyBytesReceived()
                                                             : receiving.reader->getExpectedBodyLength();
    if (!hadHead || receiving.reader->isChunked()) {
        const uint64_t bodyMilliseconds = bodyBytes * 1000 / rate;
        setDeadline(receiving, fd,
                    receiving.bodyStart + std::chrono::milliseconds(std::max(settings_.clientTimeout, 0)) +
                        std::chrono::milliseconds(static_cast<int64_t>(
                            std::min<uint64_t>(bodyMilliseconds, 24ull * 3600 * 1000))));
    }
    return false;
}

void ConnectionLoop::expire() {
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const int fd = deadlines_.begin()->second;
        auto found = receiving_.find(fd);
        if (found == receiving_.end()) {
            deadlines_.erase(deadlines_.begin());
            continue;
        }
        const bool started = found->second.reader->hasReceived();
        std::unique_ptr<HttpConnection> connection = release(fd);
        LOG_DEBUG("HttpWorker", "Socket error during recv (%d)", ETIME);
        // A client that has begun its request is told why it is dropped; a silent one is not.
        if (started) connection->refuse(kTimeoutAnswer);
    }
}

void ConnectionLoop::beginServing(HttpConnection& connection) {
    const int limit = settings_.maxKeepAliveRequests;
    connection.beginServing(!thread_.isStopRequested() && (limit < 0 || connection.getRequestCount() + 1 < limit));
}

void ConnectionLoop::handOver(std::unique_ptr<HttpConnection> connection) {
    if (!connection) return;
    beginServing(*connection);
    // Every worker is busy and the waiting line is full.
    if (!pool_.submit(connection)) connection->refuse(kBusyAnswer);
}

WorkerPool::Next ConnectionLoop::readNextAtOnce(HttpConnection& connection) {
    if (thread_.isStopRequested()) return WorkerPool::Next::kKeep;  // closed by keep
    // Everything taken is kept as it came, for the I/O thread to read again if the request is
    // not whole in time.
    std::string received = connection.takeLeftover();
    RequestReader reader(connection.getRequest(), connection.getResponse(),
                         static_cast<uint32_t>(settings_.maxHeaderSize), static_cast<uint32_t>(settings_.maxPostSize));
    bool complete = !received.empty() && reader.feed(received.data(), received.size());
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(kNextRequestWaitMicroseconds);
    char buffer[8192];
    for (int i = 0; i < kReceivesPerTurn && !complete; ++i) {
        // A request that needs "100 Continue" first is left to the I/O thread, which sends it.
        if (reader.wantsContinue()) break;
        bool wantWrite = false;
        const ssize_t count = connection.receiveNow(buffer, sizeof(buffer), wantWrite);
        if (count == 0) return WorkerPool::Next::kClose;
        if (count > 0) {
            received.append(buffer, static_cast<size_t>(count));
            complete = reader.feed(buffer, static_cast<size_t>(count));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WorkerPool::Next::kClose;
        if (wantWrite) break;
        const int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0 || connection.waitForInput(left) <= 0) break;
    }
    if (!complete) {
        // The request and response the reader began on are made afresh for the I/O thread's reader.
        if (!received.empty()) connection.startNextRequest();
        connection.setLeftover(std::move(received));
        return WorkerPool::Next::kKeep;
    }
    connection.setLeftover(reader.takeLeftover());
    beginServing(connection);
    return WorkerPool::Next::kServe;
}
