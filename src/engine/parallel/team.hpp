// A team of threads that runs one job at a time on all its members: the
// calling thread is member 0, and members 1 ... size()-1 are threads of the
// team's own, started with it and joined when it ends. A job is called as
// job(member) on every member at once, and run() returns when all are done.
// Inside a job, sync() is a barrier of all members.
//
// Jobs allocate nothing from the engine's pools: memory that a job needs is
// allocated by the caller beforehand (the pools are kept per thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvu {

class Team {
public:
    explicit Team(int members) : count(members < 1 ? 1 : members) {
        workers.reserve(static_cast<size_t>(count - 1));
        try {
            for (int m = 1; m < count; ++m)
                workers.emplace_back([this, m] { serve(m); });
        } catch (...) {
            stopWorkers();
            throw;
        }
    }

    ~Team() { stopWorkers(); }

    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int size() const { return count; }

    // Runs job(member) on every member; the first exception any member
    // throws is rethrown here, once all are done.
    void run(const std::function<void(int)>& job) {
        if (count == 1) {
            job(0);
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            current = &job;
            failure = nullptr;
            pending = count - 1;
            ++generation;
        }
        wake.notify_all();
        runMember(job, 0);
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [this] { return pending == 0; });
        current = nullptr;
        if (failure)
            std::rethrow_exception(failure);
    }

    // A barrier of all members, inside a job. Members spin for a short
    // while and then sleep, so that a team larger than the free cores
    // still moves.
    void sync() {
        if (count == 1)
            return;
        const uint32_t phase = barrierPhase.load(std::memory_order_acquire);
        if (arrived.fetch_add(1, std::memory_order_acq_rel) == count - 1) {
            arrived.store(0, std::memory_order_relaxed);
            {
                std::lock_guard<std::mutex> hold(barrierLock);
                barrierPhase.store(phase + 1, std::memory_order_release);
            }
            barrierWake.notify_all();
            return;
        }
        for (int spins = 0; spins < kSpins; ++spins)
            if (barrierPhase.load(std::memory_order_acquire) != phase)
                return;
        std::unique_lock<std::mutex> hold(barrierLock);
        barrierWake.wait(hold, [&] { return barrierPhase.load(std::memory_order_acquire) != phase; });
    }

    // The part [begin, end) of [0, n) that `member` takes when n items are
    // split into size() nearly equal contiguous parts, in member order.
    void share(int member, int64_t n, int64_t& begin, int64_t& end) const {
        begin = n * member / count;
        end = n * (member + 1) / count;
    }

private:
    static constexpr int kSpins = 20000;

    const int count;
    std::vector<std::thread> workers;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    const std::function<void(int)>* current = nullptr;
    std::exception_ptr failure;
    int pending = 0;
    uint64_t generation = 0;
    bool stopping = false;

    std::atomic<int> arrived{0};
    std::atomic<uint32_t> barrierPhase{0};
    std::mutex barrierLock;
    std::condition_variable barrierWake;

    void runMember(const std::function<void(int)>& job, int member) {
        try {
            job(member);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure)
                failure = std::current_exception();
        }
    }

    void serve(int member) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int)>* job;
            {
                std::unique_lock<std::mutex> hold(lock);
                wake.wait(hold, [&] { return stopping || generation != seen; });
                if (stopping)
                    return;
                seen = generation;
                job = current;
            }
            runMember(*job, member);
            std::lock_guard<std::mutex> hold(lock);
            if (--pending == 0)
                finished.notify_one();
        }
    }

    void stopWorkers() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : workers)
            t.join();
    }
};

}  // namespace korvu
