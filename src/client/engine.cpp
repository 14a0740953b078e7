/*
 * Holds the engine's lifetime and worker thread. create wraps the engine in a shared_ptr whose
 * deleter defers the delete when the last reference goes on the worker itself, and begin starts
 * the thread that runs run. run opens the connection, then repeatedly takes the queued tasks as
 * one batch, runs them, checks reconnection and runs an audio step, waking at least every 5 ms.
 * finishRun tears the session down when the loop ends. renewRelayKeys makes a Curve25519 key pair
 * and keeps its public key in base64.
 */
#include "engine.h"

#include <SDL3/SDL_thread.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tn {

namespace {

// Personalises the first DRBG seeding so that this program's stream differs from
// any other user of the same entropy source.
constexpr std::string_view kDrbgPersonalisation = "TalvoNesku relay key v1";
static_assert(kDrbgPersonalisation.size() == 23);

// The engine whose worker this thread is, if any.
thread_local const Engine* workerOf = nullptr;

} // namespace

std::shared_ptr<Engine> Engine::create()
{
    // On the worker the deleter only ends the loop and flags the engine; begin's thread deletes it
    // after run returns.
    return std::shared_ptr<Engine>(new Engine, [](Engine* engine) {
        if (engine->onWorker()) {
            // Freeing it here would pull the engine from under the running loop.
            engine->running.exchange(false);
            engine->releasedOnWorker = true;
            return;
        }
        delete engine;
    });
}

Engine::Engine()
{
    // Initialised up front so the destructor's frees are valid even if no keys were ever made.
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ecp_group_init(&keyGroup);
    mbedtls_mpi_init(&privateKey);
    mbedtls_ecp_point_init(&publicKey);
}

Engine::~Engine()
{
    if (onWorker()) {
        // Only an engine not made by create() can get here; going on would free
        // it under its own worker.
        std::fputs("talvonesku: engine destroyed on its own worker thread\n", stderr);
        std::abort();
    }
    // The worker is joined before the mbedtls contexts it may use are freed.
    stop();
    mbedtls_ecp_point_free(&publicKey);
    mbedtls_mpi_free(&privateKey);
    mbedtls_ecp_group_free(&keyGroup);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

void Engine::begin()
{
    worker = std::thread([this] {
        workerOf = this;
        run();
        workerOf = nullptr;
        // Nobody is left to join this thread: it ends detached, and nothing of
        // the engine is touched after the delete.
        if (releasedOnWorker) {
            // Detached first, because destroying a std::thread that can still be joined calls
            // std::terminate.
            worker.detach();
            delete this;
        }
    });
}

bool Engine::onWorker() const { return workerOf == this; }

void Engine::stop()
{
    // The notify wakes a waiting worker at once instead of at its 5 ms deadline.
    running.exchange(false);
    queueCondition.notify_all();
    // A thread cannot join itself, so on the worker this only signals.
    if (!onWorker() && worker.joinable())
        worker.join();
}

bool Engine::push(std::function<void()> task)
{
    // A quick check without the lock; it is repeated under the lock, and the queue is capped at
    // 512 tasks.
    if (!running)
        return false;
    {
        std::lock_guard lock(queueMutex);
        if (!running || tasks.size() >= kMaxQueuedTasks)
            return false;
        tasks.push_back(std::move(task));
    }
    queueCondition.notify_one();
    return true;
}

void Engine::postFor(uint64_t taskGeneration, std::function<void()> task)
{
    // The generation is compared when the task runs, not when it is queued: a task queued under 3
    // is skipped if the generation has meanwhile become 4.
    push([engine = this, taskGeneration, task = std::move(task)] {
        if (engine->generation == taskGeneration)
            task();
    });
}

void Engine::run()
{
    try {
        // A failed open is only reported in the status; the loop still runs afterwards.
        open();
    } catch (const std::exception& e) {
        std::lock_guard lock(stateMutex);
        publicState.status = std::string("Connection failed: ") + e.what();
    }

    while (running) {
        std::deque<std::function<void()>> batch;
        {
            std::unique_lock lock(queueMutex);
            // With no tasks the wait ends after at most 5 ms, so the reconnection check and the
            // audio step still run.
            const auto deadline = std::chrono::steady_clock::now() + kMaxIdleWait;
            if (tasks.empty())
                queueCondition.wait_until(lock, deadline, [this] { return !tasks.empty() || !running; });
            // The whole queue is taken under the lock and run without it; tasks queued during the
            // batch wait for the next pass.
            batch.swap(tasks);
        }

        for (auto& task : batch) {
            // Once stopped, the rest of the batch is skipped.
            if (!running)
                break;
            try {
                task();
            } catch (const std::exception& e) {
                // A throwing task is reported and the loop goes on.
                addLine(std::string("Network: ") + e.what());
            }
        }

        reconnectCheck();

        try {
            processAudio();
        } catch (const std::exception& e) {
            addLine(std::string("Audio: ") + e.what());
        }
    }

    finishRun();
}

void Engine::finishRun()
{
    logConnection("Client stopped");
    closeSocket();
    resetSession("Disconnected");
    {
        std::lock_guard lock(queueMutex);
        // Queued tasks may hold strong references to the engine; clearing them drops those
        // references.
        tasks.clear();
    }
    // SDL keeps per-thread state for threads it did not create until told.
    SDL_CleanupTLS();
}

void Engine::renewRelayKeys()
{
    // Freed and initialised again, so each call starts from empty key structures.
    mbedtls_ecp_point_free(&publicKey);
    mbedtls_mpi_free(&privateKey);
    mbedtls_ecp_group_free(&keyGroup);
    mbedtls_ecp_point_init(&publicKey);
    mbedtls_mpi_init(&privateKey);
    mbedtls_ecp_group_init(&keyGroup);

    int seeded;
    // The first call seeds with the personalisation; later calls reseed from the entropy source.
    // drbgSeeded is true only after a success, so a failed seed is tried again next time.
    if (drbgSeeded) {
        seeded = mbedtls_ctr_drbg_reseed(&drbg, nullptr, 0);
    } else {
        seeded = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                       reinterpret_cast<const unsigned char*>(kDrbgPersonalisation.data()),
                                       kDrbgPersonalisation.size());
    }
    drbgSeeded = seeded == 0;
    if (seeded != 0 || mbedtls_ecp_group_load(&keyGroup, MBEDTLS_ECP_DP_CURVE25519) != 0
        || mbedtls_ecp_gen_keypair(&keyGroup, &privateKey, &publicKey, mbedtls_ctr_drbg_random, &drbg) != 0)
        throw std::runtime_error("Could not create secure voice relay keys");

    std::array<unsigned char, 32> raw{};
    size_t rawLength = 0;
    // The point is written in the uncompressed format, and a length other than 32 bytes is
    // refused.
    if (mbedtls_ecp_point_write_binary(&keyGroup, &publicKey, MBEDTLS_ECP_PF_UNCOMPRESSED, &rawLength, raw.data(),
                                       raw.size())
            != 0
        || rawLength != raw.size())
        throw std::runtime_error("Could not encode secure relay public key");

    // Base64 of 32 bytes is 44 characters; mbedtls also writes a terminating zero, hence 45, which
    // textLength leaves out.
    std::array<unsigned char, 45> text{};
    size_t textLength = 0;
    if (mbedtls_base64_encode(text.data(), text.size(), &textLength, raw.data(), raw.size()) != 0)
        throw std::runtime_error("Could not encode secure relay public key");
    relayPublicKey.assign(reinterpret_cast<const char*>(text.data()), textLength);
}

} // namespace tn
