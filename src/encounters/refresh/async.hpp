// Awaitable forms of the network operations of the encounter database, for the async run time.
// The blocking work runs on `blocking` (the blocking pool); the caller resumes on its own
// executor. Neither throws into the caller; failures are logged as refresh.hpp says.
//
// Example (start-up, not awaited by the set-up):
//   asio::co_spawn(io, encounter_db::refresh_encounter_db_at_start_async(pool.get_executor(), db,
//                  data_dir / core::kEncounterDbFile, encounter_db::encounters_url()), log_exception);
#pragma once

#include "encounters/refresh/refresh.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace korvalen::encounter_db {

namespace detail {
// The blocking parts as coroutines whose arguments live in their own frames (a capturing
// lambda would leave its captures behind once co_spawn has called it).
inline asio::awaitable<std::optional<EncounterDb>> fetch_task(EncounterDb current, std::string url,
                                                              FetchOptions options) {
    co_return fetch_remote_encounter_db(current, url, options);
}
inline asio::awaitable<bool> refresh_task(SharedEncounterDb shared, std::filesystem::path file, std::string url,
                                          FetchOptions options) {
    co_return refresh_encounter_db_at_start(shared, file, url, options);
}
}  // namespace detail

inline asio::awaitable<std::optional<EncounterDb>> fetch_remote_encounter_db_async(asio::any_io_executor blocking,
                                                                                   EncounterDb current, std::string url,
                                                                                   FetchOptions options = {}) {
    co_return co_await asio::co_spawn(blocking, detail::fetch_task(std::move(current), std::move(url), options),
                                      asio::use_awaitable);
}

// One attempt, no retry; returns true when a newer copy was installed.
inline asio::awaitable<bool> refresh_encounter_db_at_start_async(asio::any_io_executor blocking,
                                                                 SharedEncounterDb shared, std::filesystem::path file,
                                                                 std::string url, FetchOptions options = {}) {
    co_return co_await asio::co_spawn(blocking,
                                      detail::refresh_task(std::move(shared), std::move(file), std::move(url), options),
                                      asio::use_awaitable);
}

}  // namespace korvalen::encounter_db
