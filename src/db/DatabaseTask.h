#pragma once

#include <string>

#include "core/Task.h"

// One deferred statement (a long deletion, say) for the task runner: runs once on a connection of
// `database`, and logs a failure instead of raising it.
class DatabaseTask : public Task {
public:
    DatabaseTask(std::string database, std::string sql, bool exclusive);
    void run() override;

private:
    const std::string database_;
    const std::string sql_;
    const bool exclusive_;
};
