/*
 * Keeps each run's host-object data in a doubly linked list of holders: attachNative appends a
 * holder at the tail, release and the destructor unlink it, and the one finalizer deletes whatever
 * holder the object's slot still has. releaseAll keeps releasing the front holder until none is
 * left.
 */
#include "script/HostNative.h"

namespace jshost {

namespace {

void finalizeNative(JS::GCContext*, JSObject* object) {
    // Prototypes hold nothing.
    delete JS::GetMaybePtrFromReservedSlot<NativeHolder>(object, kNativeSlot);
}

}  // namespace

const JSClassOps kNativeClassOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, finalizeNative, nullptr, nullptr, nullptr};

NativeHolder::~NativeHolder() {
    if (run_) run_->remove(*this);
}

void NativeHolder::release() {
    // Unlinking before drop advances the list's front first, so releaseAll never meets this holder
    // again whatever drop's destructors do.
    if (run_) run_->remove(*this);
    drop();
}

void RunNatives::add(NativeHolder& holder) {
    holder.run_ = this;
    holder.previous_ = last_;
    holder.next_ = nullptr;
    (last_ ? last_->next_ : first_) = &holder;
    last_ = &holder;
}

void RunNatives::remove(NativeHolder& holder) {
    (holder.previous_ ? holder.previous_->next_ : first_) = holder.next_;
    (holder.next_ ? holder.next_->previous_ : last_) = holder.previous_;
    holder.run_ = nullptr;
    holder.previous_ = holder.next_ = nullptr;
}

void RunNatives::releaseAll() {
    // A release may apply edits that make no new host objects, but take each from the front anyway.
    while (first_) first_->release();
}

void releaseNative(JSObject* object) {
    if (auto* holder = JS::GetMaybePtrFromReservedSlot<NativeHolder>(object, kNativeSlot)) holder->release();
}

}  // namespace jshost
