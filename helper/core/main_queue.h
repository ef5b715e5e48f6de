#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Cancels delayed work. Copies share the same work item. Dropping the handle
// does not cancel.
class WorkHandle {
  public:
    WorkHandle() = default;
    explicit WorkHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() {
        if (cancelled_)
            *cancelled_ = true;
    }
    bool valid() const { return cancelled_ != nullptr; }

  private:
    std::shared_ptr<bool> cancelled_;
};

// Cancels the work a kept handle names, if any, and forgets the handle.
inline void cancelWork(std::optional<WorkHandle>& handle) {
    if (handle)
        handle->cancel();
    handle.reset();
}

// The one queue on which the helper's logic runs: Bluetooth events, timers,
// completions handed back from worker threads and the signal handlers.
class MainQueue {
  public:
    virtual ~MainQueue() = default;

    // Runs work on the queue soon. The only operation that may be called from
    // any thread.
    virtual void post(std::function<void()> work) = 0;

    // Runs work after delaySeconds. A delay too large to schedule (positive
    // infinity included) never fires. Main queue only.
    virtual WorkHandle schedule(double delaySeconds, std::function<void()> work) = 0;

    // Monotonic time in seconds.
    virtual double now() const = 0;

    // Handles signo on the queue instead of its default action. Main queue only.
    virtual void addSignalHandler(int signo, std::function<void()> handler) = 0;

    // Runs the queue until the process ends or stop() is called; returns the
    // code given to stop().
    virtual int run() = 0;
    virtual void stop(int code) = 0;
};

// Wraps f so that it runs only while owner is alive, as std::invoke(f, *owner,
// args...). Work scheduled on behalf of an object must do nothing once it is gone:
//   queue.schedule(0.05, weakly(weak_from_this(), &Pairer::drainTX));
template <class T, class F>
auto weakly(std::weak_ptr<T> owner, F f) {
    return [owner = std::move(owner), f = std::move(f)](auto&&... args) mutable {
        if (auto strong = owner.lock())
            std::invoke(f, *strong, std::forward<decltype(args)>(args)...);
    };
}
