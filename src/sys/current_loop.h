#pragma once

namespace boost::asio {
class io_context;
}

namespace qel::sys {

// The event loop that runs on this thread, or null on every other thread.
// Set by the HTTP server for each of its loop threads, so that components
// with asynchronous peers (the Redis cache) can attach their I/O to the loop
// a request arrived on instead of switching threads.
inline thread_local boost::asio::io_context* current_loop = nullptr;

inline boost::asio::io_context* CurrentLoop() {
  return current_loop;
}

}  // namespace qel::sys
