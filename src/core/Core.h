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
// shuts ACE down. Always 0.
int cleanup(ProgressCallback callback, void* context);
}  // namespace Core
