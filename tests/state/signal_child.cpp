// Runs the real main queue with an ephemeral state directory holding both state
// files, prints the directory and "ready", then waits for a signal. With
// "--no-dir" it creates no directory, so the default signal actions stay.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sd_event_main_queue.h"
#include "state/ephemeral_cleanup.h"
#include "state/state_store.h"

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";

    // A worker that exists before the handlers, as an HTTP thread may; the
    // handlers must not depend on its signal mask.
    if (mode != "--no-dir") {
        std::thread([] {
            std::mutex mutex;
            std::condition_variable never;
            std::unique_lock lock(mutex);
            never.wait(lock, [] { return false; });
        }).detach();
    }

    SdEventMainQueue queue;
    if (mode != "--no-dir") {
        auto dir = KivoEphemeralCleanup::createEphemeralStateDir(queue);
        Json record = {{"access_token", "child_access_token_0123456789abcdef"},
                       {"refresh_token", "child_refresh_token_0123456789abcdef"},
                       {"token_type", "device"},
                       {"node_id", "brick-334455"}};
        KivoStateStore::saveState(dir, "02:11:22:33:44:55", record);
        std::printf("%s\n", dir.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return queue.run();
}
