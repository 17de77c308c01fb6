// CloudDouble: an in-process test double of the cloud service on 127.0.0.1 (random port).
//
// It serves the service's endpoints under "/api" and can inject faults per endpoint: another
// status, a delay before the headers, a delay between headers and body, a body cut short, or
// any body at all. Requests are counted per path. See README.md in this folder.
//
// Example:
//   test::CloudDouble cloud;                          // listening when constructed
//   cloud.set_encounters_body(R"({"schema_version": 8})");
//   cloud.set_fault("/api/encounters", {.status = 500});
//   setenv("KORVALEN_API_BASE", cloud.api_base().c_str(), 1);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvalen::test {

class ReleaseShelf;  // the updater's manifest and packages, releases.hpp

// What an endpoint does wrong. Unset members leave the normal behaviour.
struct Fault {
    std::optional<int> status;                   // answer with this status (body kept unless set)
    std::optional<std::string> body;             // answer with this body instead
    std::chrono::milliseconds delay_headers{0};  // wait before anything is sent
    std::chrono::milliseconds delay_body{0};     // send headers, wait, then send the body
    std::optional<std::size_t> truncate_at;      // announce the full length, send only so many bytes, close
    bool chunked = false;                        // send the body chunked, without a Content-Length
    std::string content_type = "application/json";
};

class CloudDouble {
public:
    CloudDouble();   // starts listening; throws std::runtime_error when it cannot bind
    ~CloudDouble();  // stops the server and waits for its thread (pending delays are cut short)
    CloudDouble(const CloudDouble&) = delete;
    CloudDouble& operator=(const CloudDouble&) = delete;

    int port() const;
    std::string base() const;      // "http://127.0.0.1:<port>"
    std::string api_base() const;  // base() + "/api"

    // GET /api/encounters answers this text (default: "{}").
    void set_encounters_body(std::string body);
    // GET /api/time answers {"utc_ms": <local UTC ms + offset>} (default offset 0).
    void set_clock_offset_ms(std::int64_t offset_ms);
    // Adds or replaces an endpoint: `handler` returns the body of a 200 answer.
    void set_route(const std::string& method, const std::string& path, std::function<std::string()> handler);

    void set_fault(const std::string& path, Fault fault);
    void clear_fault(const std::string& path);

    // Number of requests received for `path` so far.
    int hits(const std::string& path) const;

    ReleaseShelf& releases();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::test
