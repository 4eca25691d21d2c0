// One MappingPool per thread (the build with KORVU_POOL_PER_THREAD): each
// thread keeps the mappings of its own last segmentation, and gives them back
// when it ends. A registry of the live pools lets any thread give back what
// all of them keep.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "memory/mapping_pool.hpp"

namespace korvu {

class PoolRegistry {
public:
    // Never destroyed: threads that outlive the static destructors at exit
    // still unregister their pools.
    static PoolRegistry& instance() {
        static PoolRegistry* registry = new PoolRegistry;
        return *registry;
    }

    void add(MappingPool* pool) {
        std::lock_guard<std::mutex> hold(lock);
        pools.push_back(pool);
    }

    void remove(MappingPool* pool) noexcept {
        std::lock_guard<std::mutex> hold(lock);
        pools.erase(std::find(pools.begin(), pools.end(), pool));
    }

    // Unmaps what every thread's pool keeps; arrays in use stay.
    void giveBackAll() noexcept {
        std::lock_guard<std::mutex> hold(lock);
        for (MappingPool* pool : pools)
            pool->giveBack();
    }

private:
    std::mutex lock;
    std::vector<MappingPool*> pools;
};

inline MappingPool::MappingPool() {
    PoolRegistry::instance().add(this);
}

inline MappingPool::~MappingPool() {
    PoolRegistry::instance().remove(this);
    giveBack();
}

inline MappingPool& MappingPool::instance() {
    thread_local MappingPool pool;
    return pool;
}

}  // namespace korvu
