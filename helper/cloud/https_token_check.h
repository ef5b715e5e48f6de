#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/main_queue.h"
#include "core/token_check.h"

// The token check over HTTPS: a GET of the URL with the token as bearer, on a
// worker thread of its own so that the main queue never waits on the network.
// The destructor waits for running checks; their completions are posted to
// the queue, which must outlive this object.
class KivoHTTPSTokenCheck final : public KivoTokenCheck {
  public:
    explicit KivoHTTPSTokenCheck(MainQueue& queue,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
    ~KivoHTTPSTokenCheck() override;
    KivoHTTPSTokenCheck(const KivoHTTPSTokenCheck&) = delete;
    KivoHTTPSTokenCheck& operator=(const KivoHTTPSTokenCheck&) = delete;

    void check(const Request& request, Completion done) override;

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reapWorkers();

    MainQueue& queue_;
    std::chrono::milliseconds timeout_;
    std::vector<Worker> workers_;
};
