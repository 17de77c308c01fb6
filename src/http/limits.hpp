// The limits a loopback HTTP server (server.hpp) holds its clients to; tests drive the servers
// against smaller ones.
#pragma once

#include <chrono>
#include <cstddef>

namespace korvalen::http {

struct Limits {
    std::chrono::milliseconds head_timeout{5000};  // also the keep-alive idle time
    std::chrono::milliseconds body_timeout{10000};
    std::chrono::milliseconds write_stall{60000};  // a reader that takes nothing for this long
    std::size_t max_connections = 128;
    std::size_t max_per_client = 96;
    std::size_t max_head_bytes = 16 * 1024;
};

}  // namespace korvalen::http
