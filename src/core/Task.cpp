/*
 * Runs a save and logs a warning when it reports failure.
 */
#include "core/Task.h"

#include "core/LogManager.h"
#include "core/PersistentManager.h"

void SaveTask::run() {
    if (manager_->save() != 0) LOG_WARNING("SaveTask", "Failed to save a persistent manager");
}
