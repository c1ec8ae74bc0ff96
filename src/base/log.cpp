/*
 * Writes messages to standard error without mixing those of different threads. eprint joins text
 * and line feed first, then goes through eprint_raw, which holds the lock while write_all works
 * through partial writes.
 */
#include "base/log.h"

#include <mutex>
#include <string>
#include <unistd.h>

namespace tessaryn::base {
namespace {

// Created on first use, so logging works even during static initialisation.
std::mutex& stderr_lock() {
  static std::mutex mu;
  return mu;
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;  // no standard error, or it failed: dropped
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void eprint_raw(std::string_view message) {
  std::lock_guard lock(stderr_lock());
  write_all(message);
}

void eprint(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  eprint_raw(line);
}

}  // namespace tessaryn::base
