/*
 * Turns posted work, timers and Unix signals into callbacks that run one after another on a single
 * sd-event loop. Posted work waits in a mutex-guarded vector while an eventfd wakes the loop; each
 * timer has its own event source; signals travel as bytes through a pipe. All three end in
 * runGuarded(), which keeps the first exception and ends the loop, and run() then throws it again
 * to its caller.
 */
#include "platform/sd_event_main_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/bluez_sdbus.h"

namespace {

// Delays beyond this (about 3000 years) cannot be scheduled and never fire.
constexpr double kLatestDelaySeconds = 1e11;

// The write end of the signal pipe of the queue that owns the signal handlers.
std::atomic<int> gSignalWriteFd{-1};

// Runs in signal context, so it does no more than an atomic load and a write(). errno is put back
// because the interrupted code may be about to read it.
void onSignal(int signo) {
    int saved = errno;
    int fd = gSignalWriteFd.load();
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}

[[noreturn]] void fail(const char* what, int negErrno) {
    throw std::system_error(-negErrno, std::generic_category(), what);
}

using SourcePtr = SdEventSourcePtr;

}  // namespace

struct SdEventMainQueue::Impl {
    // Kept in a std::list because sd-event holds its address as userdata, and list entries do not
    // move when others come or go. self lets onTimer() erase the entry without a search.
    struct Timer {
        Impl* owner = nullptr;
        std::function<void()> work;
        std::shared_ptr<bool> cancelled;
        SourcePtr source;
        std::list<Timer>::iterator self;
    };

    SdEventPtr event;

    // Descriptors are declared before the sources that watch them, so each source is dropped
    // before its descriptor closes.
    UniqueFd postFd;
    SourcePtr postSource;
    std::mutex postMutex;
    std::vector<std::function<void()>> posted;

    std::list<Timer> timers;

    UniqueFd signalRead;
    UniqueFd signalWrite;
    SourcePtr signalSource;
    std::map<int, std::function<void()>> signalHandlers;
    std::map<int, struct sigaction> previousActions;

    std::exception_ptr failure;

    // An exception must not unwind through sd-event's C frames, so it is parked in failure; work
    // that comes after it is skipped.
    void runGuarded(const std::function<void()>& work) {
        if (failure)
            return;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
            sd_event_exit(event.get(), 1);
        }
    }

    static int onPosted(sd_event_source*, int fd, uint32_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        uint64_t count = 0;
        // Read before the swap, so that work posted in between raises the counter again and wakes
        // the loop. Three posts in a row give a counter of 3; one read sets it to 0 and one batch
        // runs all three.
        [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(self->postMutex);
            batch.swap(self->posted);
        }
        for (const auto& work : batch) self->runGuarded(work);
        return 0;
    }

    static int onTimer(sd_event_source*, uint64_t, void* userdata) {
        auto* timer = static_cast<Timer*>(userdata);
        Impl* self = timer->owner;
        // Taken out, like the cancelled flag, before erase() destroys the timer and its source.
        std::function<void()> work = std::move(timer->work);
        bool cancelled = *timer->cancelled;
        self->timers.erase(timer->self);
        if (!cancelled)
            self->runGuarded(work);
        return 0;
    }

    static int onSignalPipe(sd_event_source*, int fd, uint32_t, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        unsigned char signals[64];
        ssize_t n;
        while ((n = read(fd, signals, sizeof signals)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                auto it = self->signalHandlers.find(signals[i]);
                if (it == self->signalHandlers.end())
                    continue;
                // A copy, since the handler may replace its own map entry through
                // addSignalHandler() while it runs.
                auto handler = it->second;
                self->runGuarded(handler);
            }
        }
        return 0;
    }

    void ensureSignalPipe() {
        if (signalSource)
            return;
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            fail("pipe2", -errno);
        // Everything stays in locals until the global slot is claimed, so a throw drops the source
        // and closes the pipe.
        UniqueFd readEnd(fds[0]);
        UniqueFd writeEnd(fds[1]);
        sd_event_source* source = nullptr;
        int r = sd_event_add_io(event.get(), &source, readEnd.get(), EPOLLIN, onSignalPipe, this);
        if (r < 0)
            fail("sd_event_add_io", r);
        SourcePtr owned(source);
        int expected = -1;
        if (!gSignalWriteFd.compare_exchange_strong(expected, writeEnd.get())) {
            throw std::logic_error("another main queue already handles signals");
        }
        signalRead = std::move(readEnd);
        signalWrite = std::move(writeEnd);
        signalSource = std::move(owned);
    }

    ~Impl() {
        // Dispositions are restored before the slot is cleared and the pipe closes, so new signals
        // no longer lead to onSignal() by then.
        for (const auto& [signo, previous] : previousActions) sigaction(signo, &previous, nullptr);
        int mine = signalWrite.get();
        if (mine >= 0)
            gSignalWriteFd.compare_exchange_strong(mine, -1);
        // Timers point back at their list entries; drop the sources first.
        for (auto& timer : timers) timer.source.reset();
    }
};

SdEventMainQueue::SdEventMainQueue() : impl_(std::make_unique<Impl>()) {
    sd_event* event = nullptr;
    int r = sd_event_new(&event);
    if (r < 0)
        fail("sd_event_new", r);
    impl_->event.reset(event);

    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        fail("eventfd", -errno);
    impl_->postFd = UniqueFd(fd);
    sd_event_source* source = nullptr;
    r = sd_event_add_io(event, &source, fd, EPOLLIN, Impl::onPosted, impl_.get());
    if (r < 0)
        fail("sd_event_add_io", r);
    impl_->postSource.reset(source);
}

SdEventMainQueue::~SdEventMainQueue() = default;

sd_event* SdEventMainQueue::event() const {
    return impl_->event.get();
}

void SdEventMainQueue::post(std::function<void()> work) {
    {
        // Queued before the write: the other way round, the loop could use up the wake-up while
        // the vector is still empty.
        std::lock_guard lock(impl_->postMutex);
        impl_->posted.push_back(std::move(work));
    }
    uint64_t one = 1;
    // EAGAIN means the counter is already non-zero, so the loop wakes anyway.
    [[maybe_unused]] ssize_t n = write(impl_->postFd.get(), &one, sizeof one);
}

WorkHandle SdEventMainQueue::schedule(double delaySeconds, std::function<void()> work) {
    auto cancelled = std::make_shared<bool>(false);
    // The negated test also catches NaN. Below the limit the conversion fits: 1e11 s is 1e17 us,
    // within 64 bits. A delay of 1.5 becomes 1500000, and zero or less becomes 0.
    if (!(delaySeconds < kLatestDelaySeconds))
        return WorkHandle(cancelled);
    uint64_t usec = delaySeconds > 0 ? static_cast<uint64_t>(std::llround(delaySeconds * 1e6)) : 0;

    auto& timer = impl_->timers.emplace_back();
    timer.owner = impl_.get();
    timer.work = std::move(work);
    timer.cancelled = cancelled;
    timer.self = std::prev(impl_->timers.end());
    sd_event_source* source = nullptr;
    // Accuracy of 1 us: the default lets sd-event coalesce wake-ups by up to 250 ms.
    int r = sd_event_add_time_relative(impl_->event.get(), &source, CLOCK_MONOTONIC, usec, 1,
                                       Impl::onTimer, &timer);
    if (r < 0) {
        impl_->timers.pop_back();
        if (r == -EOVERFLOW)
            return WorkHandle(cancelled);
        fail("sd_event_add_time_relative", r);
    }
    timer.source.reset(source);
    return WorkHandle(cancelled);
}

double SdEventMainQueue::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SdEventMainQueue::addSignalHandler(int signo, std::function<void()> handler) {
    // The number travels through the pipe as one byte, so 255 is the largest that fits.
    if (signo <= 0 || signo >= 256)
        throw std::invalid_argument("signal number out of range");
    impl_->ensureSignalPipe();
    impl_->signalHandlers[signo] = std::move(handler);
    // Installing onSignal() again would record it as its own previous action, and the destructor
    // would then restore that.
    if (impl_->previousActions.count(signo))
        return;

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (sigaction(signo, &action, &previous) != 0)
        fail("sigaction", -errno);
    impl_->previousActions.emplace(signo, previous);
}

int SdEventMainQueue::run() {
    int r = sd_event_loop(impl_->event.get());
    // Checked before r, because a throwing item ended the loop with code 1, which would otherwise
    // look like an ordinary exit code.
    if (impl_->failure)
        std::rethrow_exception(impl_->failure);
    if (r < 0)
        fail("sd_event_loop", r);
    return r;
}

// Only asks the loop to end: the callback in progress, with the rest of its batch, finishes before
// run() returns the code.
void SdEventMainQueue::stop(int code) {
    sd_event_exit(impl_->event.get(), code);
}
