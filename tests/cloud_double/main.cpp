// Runs the cloud double on its own: prints its API base address and serves until standard input
// closes. Useful for trying the program or the front end against it by hand:
//   KORVALEN_API_BASE=$(...) korvalen
// Options (for the end-to-end tests):
//   --realtime-key KEY --realtime-secret SECRET   how /api/broadcasting/auth signs channels
//   --part-size BYTES                             the part size of new upload slots
// Each line on standard input may be a JSON object that fills the double, for tests that drive
// it from another process:
//   {"recording": {...}}  adds a recording as the service lists it (its "id" names it)
//   {"me": {...}}         answers GET /api/me with this account from now on (no token check)
// Every handled line is answered with "ok" (or "error: ...") on standard output.
#include "cloud_double/cloud_double.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    korvalen::test::CloudDouble cloud;
    std::string key = "app-key", secret = "app-secret";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "cloud_double: " << arg << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--realtime-key") {
            key = value;
        } else if (arg == "--realtime-secret") {
            secret = value;
        } else if (arg == "--part-size") {
            auto s = cloud.upload_settings();
            s.part_size = std::strtoull(value.c_str(), nullptr, 10);
            if (s.part_size == 0) {
                std::cerr << "cloud_double: --part-size must be a positive number\n";
                return 2;
            }
            cloud.set_upload_settings(s);
        } else {
            std::cerr << "cloud_double: unknown option " << arg << "\n";
            return 2;
        }
    }
    cloud.set_realtime_app(key, secret);
    std::cout << cloud.api_base() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) {
            std::cout << "error: not a JSON object" << std::endl;
            continue;
        }
        if (j.contains("recording") && j["recording"].is_object() && j["recording"].contains("id")) {
            const auto& r = j["recording"];
            cloud.add_recording({r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump(), r.dump()});
            std::cout << "ok" << std::endl;
        } else if (j.contains("me") && j["me"].is_object()) {
            auto body = std::make_shared<std::string>(j["me"].dump());
            cloud.set_route("GET", "/api/me", [body] { return *body; });
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error: unknown line" << std::endl;
        }
    }
    return 0;
}
