#include "cli/run_queue.h"

namespace KivoSeltraPairCLI {

namespace {

std::function<void()> unlessEnded(std::shared_ptr<bool> ended, std::function<void()> work) {
    return [ended = std::move(ended), work = std::move(work)] {
        if (!*ended)
            work();
    };
}

}  // namespace

void KivoRunQueue::post(std::function<void()> work) {
    loop_.post(unlessEnded(ended_, std::move(work)));
}

WorkHandle KivoRunQueue::schedule(double delaySeconds, std::function<void()> work) {
    return loop_.schedule(delaySeconds, unlessEnded(ended_, std::move(work)));
}

void KivoRunQueue::stop(int code) {
    if (*ended_)
        return;
    *ended_ = true;
    loop_.stop(code);
}

}  // namespace KivoSeltraPairCLI
