/*
 * Tests ListenerList through a small observer interface: notify calls a member-function pointer
 * with the given arguments on each listener once, in the order first added, and removing a
 * listener that was never added is ignored.
 */
#include "core/ListenerList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
class Observer {
public:
    virtual ~Observer() = default;
    virtual void changed(const Event&, const std::string& what) = 0;
};

// Logs name:what, so one shared vector shows both which listeners ran and in what order.
class Recorder : public Observer {
public:
    Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    void changed(const Event&, const std::string& what) override { log_.push_back(name_ + ":" + what); }

private:
    std::vector<std::string>& log_;
    std::string name_;
};
}  // namespace

TEST(ListenerList, NotifiesOnceEachInRegistrationOrder) {
    std::vector<std::string> log;
    Recorder a(log, "a"), b(log, "b");
    ListenerList<Observer> list;
    list.addListener(&b);
    list.addListener(&a);
    list.addListener(&b);  // already there
    list.notify(&Observer::changed, std::string("x"));
    // b comes first because it was added first, and its repeated add produced no second call.
    EXPECT_EQ((std::vector<std::string>{"b:x", "a:x"}), log);

    Recorder stranger(log, "c");
    list.removeListener(&stranger);  // not registered: nothing changes
    list.removeListener(&b);
    log.clear();
    list.notify(&Observer::changed, std::string("y"));
    EXPECT_EQ((std::vector<std::string>{"a:y"}), log);
}
