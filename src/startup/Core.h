#pragma once

#include <string>

// Receives the text of each start-up and clean-up step, before the step runs.
using ProgressCallback = void (*)(void* context, const std::string& message);

// Initialises the ACE runtime, then creates the managers in their fixed order (each constructor may
// use the managers created before it).
void createManagers();

namespace Core {
// 0 when the server is ready, 1 when a step failed (its manager has logged why). Everything done
// before the failing step stays in place.
int initialize(ProgressCallback callback, void* context);
// Stops the threads, saves every persistent manager, destroys the managers in reverse order and
// shuts ACE down. Every step runs whatever the ones before did; 0, or 1 when a save failed (each
// failure is logged).
int cleanup(ProgressCallback callback, void* context);
}  // namespace Core

// The managers a one-shot command of the command line needs, without a thread: created in the
// server's order, the configuration loaded, the databases prepared and the users (and, when asked,
// the shares) loaded; destroyed in reverse order.
class CommandManagers {
public:
    enum class Scope { kUsers, kUsersAndShares };

    explicit CommandManagers(Scope scope);
    ~CommandManagers();
    CommandManagers(const CommandManagers&) = delete;
    CommandManagers& operator=(const CommandManagers&) = delete;

    // False when the databases could not be prepared (the log says why).
    bool isReady() const { return ready_; }

private:
    const Scope scope_;
    bool ready_ = false;
};
