#pragma once

// The native data of host objects: one owner per object, one finalizer for every class, and the
// run's list that releases what its objects hold when it ends. Included by the library's sources
// only (it names SpiderMonkey types).
#include <memory>

#include "script/JsHost.h"

namespace jshost {

class RunNatives;

// What a host object holds, in its reserved slot from its making until the collector finalizes
// the object. The data itself goes sooner: when the run that made the object ends, or when the
// script gives it back (a database connection). The finalizer then frees only this small holder.
class NativeHolder {
public:
    NativeHolder(const NativeHolder&) = delete;
    NativeHolder& operator=(const NativeHolder&) = delete;
    virtual ~NativeHolder();

    // Drops the data (its destructor applies edits, gives connections back) and leaves the run's list.
    void release();

protected:
    NativeHolder() = default;
    virtual void drop() = 0;

private:
    friend class RunNatives;
    RunNatives* run_ = nullptr;
    NativeHolder* previous_ = nullptr;
    NativeHolder* next_ = nullptr;
};

template <class T>
class Native final : public NativeHolder {
public:
    explicit Native(std::unique_ptr<T> value) : value_(std::move(value)) {}
    ~Native() override { value_.reset(); }
    T* get() const { return value_.get(); }

private:
    void drop() override { value_.reset(); }
    std::unique_ptr<T> value_;
};

// The holders of one thread's current run whose data is still held, in the order made. Only the
// thread that owns the context touches it: the runs and the collector's finalizers run there.
class RunNatives {
public:
    RunNatives() = default;
    RunNatives(const RunNatives&) = delete;
    RunNatives& operator=(const RunNatives&) = delete;
    ~RunNatives() { releaseAll(); }

    void add(NativeHolder& holder);
    void remove(NativeHolder& holder);
    // Releases every holder still listed, the first made first.
    void releaseAll();

private:
    NativeHolder* first_ = nullptr;
    NativeHolder* last_ = nullptr;
};

// The list of the run on the calling thread.
RunNatives& currentRunNatives();

// The class operations and flags of every host class with native data: one reserved slot and the
// one finalizer, which frees the holder (releasing its data first when the run still holds it).
extern const JSClassOps kNativeClassOps;
constexpr uint32_t kNativeClassFlags = JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE;

// Gives a new object of such a class its data, held until the current run ends. No failure path:
// the holder is linked, not allocated by the engine.
template <class T>
void attachNative(JSObject* object, std::unique_ptr<T> value) {
    auto holder = std::make_unique<Native<T>>(std::move(value));
    currentRunNatives().add(*holder);
    JS::SetReservedSlot(object, kNativeSlot, JS::PrivateValue(static_cast<NativeHolder*>(holder.release())));
}

template <class T, class... Args>
void attachNative(JSObject* object, Args&&... args) {
    attachNative(object, std::make_unique<T>(std::forward<Args>(args)...));
}

// The data of `object` when it holds a T still; null for a prototype, for released data and for an
// object of another class.
template <class T>
T* nativeOf(JSObject* object) {
    auto* holder = object ? JS::GetMaybePtrFromReservedSlot<NativeHolder>(object, kNativeSlot) : nullptr;
    auto* typed = dynamic_cast<Native<T>*>(holder);
    return typed ? typed->get() : nullptr;
}

// Releases the data of `object` now; the object stays, holding nothing.
void releaseNative(JSObject* object);

}  // namespace jshost
