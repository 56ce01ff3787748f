// The worker threads of the MCP servers. A server used to start a pool of its own, sized for the
// worst case (delegation calls that hold a worker for hours), so every module of a run started
// and joined dozens of threads. One pool now serves every server of the process: it starts a
// thread whenever a task would otherwise wait (a call blocked on a sub-agent whose own server
// needs a worker can never starve it), and a thread that stays idle ends, so an idle process
// keeps few.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmere::tern::_worker_pool {

// How long a worker waits for a task before it ends.
inline constexpr auto IDLE_WORKER_LIFETIME = std::chrono::seconds(5);
// A bound on the threads against a flood of connections, far above what nested delegations hold;
// beyond it tasks wait for a worker.
inline constexpr std::size_t MAX_WORKERS = 1024;

class WorkerPool {
public:
    explicit WorkerPool(std::chrono::milliseconds idle_lifetime = IDLE_WORKER_LIFETIME);
    // Runs what is queued, then joins every worker.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on an idle worker, or on a new one when every worker is busy. Only when no
    // thread at all can be started does the task run on the caller's thread.
    void submit(std::function<void()> task);
    // The workers alive now (busy or idle).
    std::size_t worker_count() const;

private:
    using Threads = std::list<std::thread>;
    void work(Threads::iterator self);

    const std::chrono::milliseconds idle_lifetime_;
    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    std::condition_variable worker_ended_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    Threads running_;
    Threads ended_;  // joined by the next submit or the destructor
};

// The pool of this process's MCP servers. It is never destroyed: a server that a static object
// stops while the process exits still finds it.
WorkerPool& shared_worker_pool();

// What one HTTP server hands its connections to: they run on a shared pool, and shutdown() waits
// for this server's own tasks only (the server deletes the queue right after).
class ServerQueue : public httplib::TaskQueue {
public:
    explicit ServerQueue(WorkerPool& pool);
    void enqueue(std::function<void()> task) override;
    // Waits until every task of this queue has ended; a task of this queue that shuts the queue
    // down itself waits for the others only.
    void shutdown() override;

    struct Tally {
        std::mutex mutex;
        std::condition_variable all_done;
        std::size_t pending = 0;
    };

private:
    WorkerPool& pool_;
    std::shared_ptr<Tally> tally_;  // shared with the tasks, which may end after the queue
};

}  // namespace quillmere::tern::_worker_pool
