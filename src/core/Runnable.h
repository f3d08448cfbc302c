/*
 * Interface of the body that a WorkerThread calls on its thread.
 */
#pragma once

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};
