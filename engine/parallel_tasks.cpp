// parallel_tasks.cpp: the thread group and the parallel loop.
#include "parallel_tasks.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace mordu_private {

// Tasks run inside a wrapper that stores an escaping exception, and joining hands it back. The
// parallel loop gives one work function to its helpers and to the calling thread, then joins them
// before the locals they share go away.
TThreadGroup::~TThreadGroup() { _joinAll(); }

void TThreadGroup::_keep(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    // Later exceptions are dropped.
    if (!m_error) m_error = error;
}

void TThreadGroup::start(std::function<void()> task) {
    m_threads.emplace_back([this, task = std::move(task)]() {
        try {
            task();
        } catch (...) {
            _keep(std::current_exception());
        }
    });
}

void TThreadGroup::_joinAll() {
    for (std::thread& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

void TThreadGroup::join() {
    _joinAll();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        // Swapping empties the slot, so a second join does not rethrow the same exception.
        std::swap(error, m_error);
    }
    if (error) std::rethrow_exception(error);
}

void parallel_for(size_t count, size_t threadCount, const std::function<void(size_t)>& task) {
    // No thread is started without an item: 8 threads for 3 items become 3.
    const size_t threads = std::min(threadCount, count);
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) task(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> isFailed{false};
    auto work = [&]() {
        // fetch_add hands each index to one thread only, whichever asks next.
        for (size_t i; !isFailed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            try {
                task(i);
            } catch (...) {
                isFailed = true;
                throw;
            }
        }
    };
    TThreadGroup group;
    try {
        // Counting starts at 1 because the caller is a worker too.
        for (size_t t = 1; t < threads; ++t) group.start(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the items are shared by those there are.
    }
    std::exception_ptr callerError;
    try {
        work();
    } catch (...) {
        callerError = std::current_exception();
    }
    try {
        group.join();
    } catch (...) {
        // If both sides threw, the caller's exception wins.
        if (!callerError) throw;
    }
    if (callerError) std::rethrow_exception(callerError);
}

}  // namespace mordu_private
