#include "framework/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tessaryn::fw {
namespace detail {
namespace {

// Runs one unit of work off the main thread: a fatal error or exception ends
// that unit and its message is returned; a process exit ends it quietly.
std::optional<std::string> run_unit(Task& body) {
  try {
    body();
    return std::nullopt;
  } catch (const FatalError& e) {
    return e.message;
  } catch (const ProcessExit&) {
    return std::string();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

void report(std::string_view what, const std::string& message) {
  if (!message.empty()) base::eprint(std::string(what) + " panicked: " + message);
}

// A thread's failure is told once: to whoever joins it, or on standard error
// when nobody will (its handle was dropped).
struct ThreadShared {
  Task body;
  std::string name;
  std::mutex mu;
  bool done = false;
  std::optional<std::string> failure;
  bool detached = false;

  std::string what() const { return name.empty() ? std::string("thread") : "thread '" + name + "'"; }
};

void* thread_trampoline(void* arg) {
  auto* shared = static_cast<std::shared_ptr<ThreadShared>*>(arg);
  std::shared_ptr<ThreadShared> self = std::move(*shared);
  delete shared;
  // Named from inside, so the body already runs under its name. The OS keeps
  // 15 bytes of it.
  if (!self->name.empty()) pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
  auto failure = run_unit(self->body);
  self->body = nullptr;
  std::lock_guard lock(self->mu);
  self->done = true;
  self->failure = std::move(failure);
  if (self->detached && self->failure) report(self->what(), *self->failure);
  return nullptr;
}

// The fixed worker pool. Deliberately never destroyed: the process may end
// while a task still waits on the main thread, and nothing should join it then.
class Pool {
 public:
  explicit Pool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::thread([this, i] {
        pthread_setname_np(pthread_self(), ("worker-" + std::to_string(i)).c_str());
        work();
      }).detach();
    }
    count_ = n;
  }
  void push(Task task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  std::size_t count() const { return count_; }

 private:
  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (auto failure = run_unit(task)) report("task", *failure);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::size_t count_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *p;
}

}  // namespace

struct ThreadCore {
  pthread_t thread{};
  std::shared_ptr<ThreadShared> shared;
  bool joined = false;
  ~ThreadCore() {
    if (joined) return;
    pthread_detach(thread);
    std::lock_guard lock(shared->mu);
    shared->detached = true;
    if (shared->done && shared->failure) report(shared->what(), *shared->failure);
  }
};

Result<std::shared_ptr<ThreadCore>> start_thread(ThreadOptions options, Task body) {
  auto shared = std::make_shared<ThreadShared>();
  shared->body = std::move(body);
  shared->name = options.name;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    int rc = pthread_attr_setstacksize(&attr, options.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(std::strerror(rc));
    }
  }
  auto core = std::make_shared<ThreadCore>();
  core->shared = shared;
  auto* arg = new std::shared_ptr<ThreadShared>(shared);
  int rc = pthread_create(&core->thread, &attr, thread_trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    core->joined = true;  // nothing to detach or report
    return fail(std::strerror(rc));
  }
  return core;
}

Result<void> join_thread(const std::shared_ptr<ThreadCore>& core) {
  if (!core || core->joined) return fail("thread already joined");
  int rc = pthread_join(core->thread, nullptr);
  if (rc != 0) return fail(std::strerror(rc));
  core->joined = true;
  std::lock_guard lock(core->shared->mu);
  if (core->shared->failure) {
    const std::string& message = core->shared->failure->empty() ? "the process is ending" : *core->shared->failure;
    return fail(message, core->shared->what() + " panicked: " + message);
  }
  return {};
}

}  // namespace detail

TaskHandle spawn_task(Task task) {
  detail::pool().push(std::move(task));
  return TaskHandle{};
}

std::size_t worker_count() { return detail::pool().count(); }

}  // namespace tessaryn::fw
