#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Task.h"
#include "db/DatabaseManager.h"

// One deferred statement (a long deletion, say) for the task runner: runs once on a connection of
// `database`, and logs a failure instead of raising it. `values` are bound to the statement's
// parameters in order.
class DatabaseTask : public Task {
public:
    DatabaseTask(std::string database, std::string sql, ConnectionMode mode, std::vector<int64_t> values = {});
    void run() override;

private:
    const std::string database_;
    const std::string sql_;
    const ConnectionMode mode_;
    const std::vector<int64_t> values_;
};
