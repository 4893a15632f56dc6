// parallel_tasks.h: running one call's work on several threads. TThreadGroup owns threads that are
// always joined before it goes away and hands the first exception any of them threw to the caller;
// parallel_for spreads the items of a loop over a number of threads, the calling thread among them.
// Nothing here is shared between calls: every call starts and joins its own threads. Also the
// thread settings record the matchers take.
#ifndef VORLIX_PARALLEL_TASKS_H
#define VORLIX_PARALLEL_TASKS_H

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "patch/patch_types.h"

// Thread settings of the matchers. The streams are read on the calling thread only, whatever the
// flags say; threadNum threads sort the digest index, threadNumForSearch threads search windows.
struct mordu_TMTSets_s {
    size_t threadNum;                      // threads for indexing the old data
    size_t threadNumForSearch;             // threads for scanning the new data
    kavren_byte newDataIsMTSafe;           // the new stream may be read by several threads at once
    kavren_byte oldDataIsMTSafe;           // the same for the old stream
    kavren_byte newAndOldDataIsMTSameRes;  // both streams share one underlying resource
};
// What a null record stands for: one thread, no claims about the streams.
constexpr mordu_TMTSets_s mordu_kDefaultMTSets = {1, 1, 0, 0, 0};

namespace mordu_private {

class TThreadGroup {
public:
    TThreadGroup() = default;
    TThreadGroup(const TThreadGroup&) = delete;
    TThreadGroup& operator=(const TThreadGroup&) = delete;
    ~TThreadGroup();  // joins what is still running, dropping a kept exception

    // Runs task on a new thread; an exception that leaves it is kept for join(). Throws
    // std::system_error when the system refuses a thread.
    void start(std::function<void()> task);
    // Waits for all threads started so far, then rethrows the first exception kept, if any.
    void join();
    size_t size() const { return m_threads.size(); }

private:
    void _keep(std::exception_ptr error);
    void _joinAll();

    std::vector<std::thread> m_threads;
    std::mutex m_errorMutex;
    std::exception_ptr m_error;
};

// Calls task(i) once for each i in [0, count), on up to threadCount threads of which the calling
// thread is one, in no fixed order. Once a task has thrown, items not yet begun are skipped; the
// first exception is rethrown after every thread has stopped. With threadCount <= 1 (or a single
// item) everything runs on the calling thread in increasing order.
void parallel_for(size_t count, size_t threadCount, const std::function<void(size_t)>& task);

}  // namespace mordu_private

#endif
