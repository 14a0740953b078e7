#include "net/exit_guard.h"

#include <openssl/crypto.h>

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

// OpenSSL's own exit handler frees state that library threads may still use (a
// DTLS handshake, a certificate being made): it is never installed. Only the first
// initialisation of a process can say so, hence at load time.
const bool kOpensslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void registerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(runAtExit); });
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
