// The open pipes of an OS facade, by the handle the facade gives out.
// Handles are never reused (the system reuses its own descriptor and handle
// values), so a stale one, closed or never given out, names no file at all.
// A pipe closes once it is removed and no read or write still holds it.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/os.h"

namespace tessaryn::os {

template <class Pipe>
class PipeTable {
 public:
  // One table per facade, alive until the process ends (a late close may
  // come from a thread still running then).
  static PipeTable& instance() {
    static PipeTable* table = new PipeTable();
    return *table;
  }

  template <class... Args>
  PipeHandle add(Args&&... args) {
    auto pipe = std::make_shared<Pipe>(std::forward<Args>(args)...);
    std::lock_guard lock(mu_);
    const PipeHandle handle = next_++;
    pipes_.emplace(handle, std::move(pipe));
    return handle;
  }

  std::shared_ptr<Pipe> find(PipeHandle handle) {
    std::lock_guard lock(mu_);
    auto it = pipes_.find(handle);
    return it == pipes_.end() ? nullptr : it->second;
  }

  void remove(PipeHandle handle) {
    std::shared_ptr<Pipe> last;
    {
      std::lock_guard lock(mu_);
      auto it = pipes_.find(handle);
      if (it == pipes_.end()) return;
      last = std::move(it->second);
      pipes_.erase(it);
    }
    // `last` closes the pipe here, outside the lock, unless a read or write still holds it.
  }

 private:
  std::mutex mu_;
  std::map<PipeHandle, std::shared_ptr<Pipe>> pipes_;
  PipeHandle next_ = 0x9000;
};

}  // namespace tessaryn::os
