/*
 * Runs queued tasks on threads that start on demand and end after idling, and lets a server queue
 * wait for its own tasks alone. submit() adds a task under mutex_ and starts a thread when too few
 * workers are idle; work() takes tasks from the front. An ending worker moves its thread object
 * from running_ to ended_, where a later submit() or the destructor joins it. ServerQueue counts
 * its tasks in a tally that shutdown() waits on.
 */
#include "tern/_worker_pool.hpp"

#include <system_error>
#include <utility>
#include <vector>

namespace quillmere::tern::_worker_pool {

namespace {

// The queue whose task this thread is running, so that its shutdown does not wait for itself.
thread_local const ServerQueue::Tally* running_tally = nullptr;

void join_all(std::list<std::thread>& threads) {
    for (std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_lifetime) : idle_lifetime_(idle_lifetime) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wakeup_.notify_all();
    // Workers leave running_ only once the queue is drained, so ended_ then holds every thread
    // still to be joined.
    worker_ended_.wait(lock, [this] { return running_.empty(); });
    Threads ended = std::move(ended_);
    lock.unlock();
    join_all(ended);
}

void WorkerPool::submit(std::function<void()> task) {
    Threads ended;
    std::function<void()> run_here;
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ended = std::move(ended_);
        // A woken worker counts as idle until it holds the lock again, so idle workers are
        // compared with all queued tasks: with one idle and two queued, 1 < 2 starts a thread.
        if (idle_ < tasks_.size() && running_.size() < MAX_WORKERS) {
            // The list node comes first so the worker can be given its own iterator; it blocks on
            // mutex_ until submit() has assigned the thread.
            const auto self = running_.emplace(running_.end());
            try {
                *self = std::thread([this, self] { work(self); });
            } catch (const std::system_error&) {
                running_.erase(self);
                if (running_.empty()) {
                    // No worker will ever take it: run it here rather than never.
                    run_here = std::move(tasks_.back());
                    tasks_.pop_back();
                }
            }
        }
    }
    wakeup_.notify_one();
    join_all(ended);
    if (run_here) {
        run_here();
    }
}

std::size_t WorkerPool::worker_count() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

void WorkerPool::work(Threads::iterator self) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what it holds is released outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) {
            break;
        }
        ++idle_;
        // On a timeout this returns the predicate's value, so a task queued at the last moment is
        // still taken.
        const bool woken =
            wakeup_.wait_for(lock, idle_lifetime_, [this] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (!woken) {
            break;
        }
    }
    // Splicing keeps the iterator valid and moves no thread object; joining happens elsewhere
    // because a thread cannot join itself.
    ended_.splice(ended_.end(), running_, self);
    worker_ended_.notify_all();
}

WorkerPool& shared_worker_pool() {
    static WorkerPool* const pool = new WorkerPool();
    return *pool;
}

ServerQueue::ServerQueue(WorkerPool& pool) : pool_(pool), tally_(std::make_shared<Tally>()) {}

void ServerQueue::enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(tally_->mutex);
        // Counted before submission, so a task that finishes at once cannot take the count below
        // zero.
        ++tally_->pending;
    }
    pool_.submit([tally = tally_, task = std::move(task)] {
        struct Done {
            Tally& tally;
            const Tally* outer;
            ~Done() {
                running_tally = outer;
                std::lock_guard lock(tally.mutex);
                // Waking at 1 as well as 0 serves a shutdown() called from one of the queue's own
                // tasks, which is itself still counted.
                if (--tally.pending <= 1) {
                    tally.all_done.notify_all();
                }
            }
        } done{*tally, std::exchange(running_tally, tally.get())};
        task();
    });
}

void ServerQueue::shutdown() {
    const std::size_t own = running_tally == tally_.get() ? 1 : 0;
    std::unique_lock lock(tally_->mutex);
    tally_->all_done.wait(lock, [&] { return tally_->pending <= own; });
}

}  // namespace quillmere::tern::_worker_pool
