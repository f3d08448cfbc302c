#pragma once

// A manager whose state lives in a file. Both operations return 0 on success.
class PersistentManager {
public:
    virtual ~PersistentManager() = default;
    virtual int load() = 0;
    virtual int save() = 0;
};
