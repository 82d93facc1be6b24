#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace qel::cache {

// The URL cache: texts kept under keys for a limited time. Safe for concurrent
// use from any number of threads. A failed Get is always read as a miss.
class Manager {
 public:
  virtual ~Manager() = default;

  // The value stored under `key` while its entry is valid, else an Error.
  virtual Result<std::string> Get(std::string_view key) = 0;

  // Stores `value` under `key` for `expiration`, counted from this call.
  virtual Status Set(std::string_view key, std::string_view value,
                     std::chrono::nanoseconds expiration) = 0;
};

// Builds the cache that `profile` selects (the in-memory cache unless it
// contains "redis"). NewManager() reads PROFILE from the environment.
std::unique_ptr<Manager> NewManager(std::string_view profile);
std::unique_ptr<Manager> NewManager();

}  // namespace qel::cache
