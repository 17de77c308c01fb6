// Awaitable form of the server-time request for the async run time: the request runs on
// `blocking` (the blocking pool), the caller resumes on its own executor. Never throws into the
// caller.
//
// Example (at a recording's start):
//   auto offset = co_await time::fetch_server_time_offset_async(pool.get_executor());
//   row.started_ms = time::stamp_with_offset(time::utc_now_ms(), offset);
#pragma once

#include "time/server_time.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace korvalen::time {

namespace detail {
// A coroutine whose argument lives in its own frame (a capturing lambda would leave its
// captures behind once co_spawn has called it).
inline asio::awaitable<std::optional<std::int64_t>> time_task(TimeSyncOptions options) {
    co_return fetch_server_time_offset(options);
}
}  // namespace detail

inline asio::awaitable<std::optional<std::int64_t>> fetch_server_time_offset_async(asio::any_io_executor blocking,
                                                                                   TimeSyncOptions options = {}) {
    co_return co_await asio::co_spawn(blocking, detail::time_task(std::move(options)), asio::use_awaitable);
}

}  // namespace korvalen::time
