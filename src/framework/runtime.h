// Threads, the worker pool for detached tasks, and bounded channels.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/error.h"

namespace tessaryn::fw {

using Task = std::move_only_function<void()>;

struct ThreadOptions {
  std::string name;            // shown by the OS (truncated to its limit)
  std::size_t stack_size = 0;  // bytes; 0 = the platform default
};

// A started thread. join() waits for it; it fails when the body ended in a
// fatal error or an exception. Dropping an unjoined handle detaches the thread.
template <class R>
class JoinHandle;

namespace detail {
struct ThreadCore;
Result<std::shared_ptr<ThreadCore>> start_thread(ThreadOptions options, Task body);
// Waits for the thread; false when its body did not finish normally.
Result<void> join_thread(const std::shared_ptr<ThreadCore>& core);
}  // namespace detail

template <class R>
class JoinHandle {
 public:
  Result<R> join() {
    auto joined = detail::join_thread(core_);
    if (!joined) return std::unexpected(joined.error());
    if (!slot_->has_value()) return fail("thread ended without a result");
    return std::move(**slot_);
  }

 private:
  template <class F>
  friend auto spawn_thread(ThreadOptions, F&&) -> Result<JoinHandle<std::invoke_result_t<F>>>;
  std::shared_ptr<detail::ThreadCore> core_;
  std::shared_ptr<std::optional<R>> slot_;
};

template <>
class JoinHandle<void> {
 public:
  Result<void> join() { return detail::join_thread(core_); }

 private:
  template <class F>
  friend auto spawn_thread(ThreadOptions, F&&) -> Result<JoinHandle<std::invoke_result_t<F>>>;
  std::shared_ptr<detail::ThreadCore> core_;
};

// Starts a thread running `body` inside a catch-all; a FatalError or exception
// ends that thread only. Its message is join()'s error text, or, when the
// handle was dropped, a line on standard error.
template <class F>
auto spawn_thread(ThreadOptions options, F&& body) -> Result<JoinHandle<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  JoinHandle<R> handle;
  if constexpr (std::is_void_v<R>) {
    auto core = detail::start_thread(std::move(options), Task(std::forward<F>(body)));
    if (!core) return std::unexpected(core.error());
    handle.core_ = std::move(*core);
  } else {
    auto slot = std::make_shared<std::optional<R>>();
    auto core = detail::start_thread(std::move(options),
                                     [slot, fn = std::forward<F>(body)]() mutable { slot->emplace(fn()); });
    if (!core) return std::unexpected(core.error());
    handle.core_ = std::move(*core);
    handle.slot_ = std::move(slot);
  }
  return handle;
}

// The worker pool. Tasks run in a catch-all; a fatal error ends that task only.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<void> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<void> state_;
};
TaskHandle spawn_task(Task task);
inline void detach_task(TaskHandle&& handle) { (void)std::move(handle); }

// Number of worker threads in the pool (fixed at first use).
std::size_t worker_count();

// A bounded multi-producer, single-consumer channel. send blocks while the
// channel is full and fails once the receiver is gone; recv blocks until a value
// arrives and yields none once every sender is gone and the channel is empty.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  bool send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return !receiver_alive_ || queue_.size() < capacity_; });
    if (!receiver_alive_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) not_empty_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    queue_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> queue_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  Sender(const Sender& o) : ch_(o.ch_) { if (ch_) ch_->add_sender(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept { std::swap(ch_, o.ch_); return *this; }
  ~Sender() { if (ch_) ch_->drop_sender(); }
  bool send(T value) const { return ch_ && ch_->send(std::move(value)); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  ~Receiver() { if (ch_) ch_->drop_receiver(); }
  std::optional<T> recv() { return ch_->recv(); }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> sync_channel(std::size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace tessaryn::fw
