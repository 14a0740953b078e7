#include "net/exit_guard.h"

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tn::net::detail {
namespace {

struct Guard {
    std::mutex mutex;
    std::condition_variable idle;
    int pending = 0;
    std::vector<std::function<void()>> steps;
};

// Never destroyed: library threads and exit handlers may use it after static destruction began.
Guard& guard()
{
    static Guard* instance = new Guard;
    return *instance;
}

void runAtExit()
{
    Guard& g = guard();
    std::vector<std::function<void()>> steps;
    {
        std::unique_lock lock(g.mutex);
        g.idle.wait_for(lock, kExitWaitBound, [&] { return g.pending == 0; });
        steps.swap(g.steps);
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        (*it)();
}

void registerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Exit handlers run last-registered first: OpenSSL's goes in before ours.
        OPENSSL_init_ssl(0, nullptr);
        std::atexit(runAtExit);
    });
}

} // namespace

void beforeExit(std::function<void()> step)
{
    registerOnce();
    std::lock_guard lock(guard().mutex);
    guard().steps.push_back(std::move(step));
}

PendingWork::PendingWork()
{
    registerOnce();
    std::lock_guard lock(guard().mutex);
    ++guard().pending;
}

PendingWork::~PendingWork()
{
    Guard& g = guard();
    {
        std::lock_guard lock(g.mutex);
        --g.pending;
    }
    g.idle.notify_all();
}

} // namespace tn::net::detail
