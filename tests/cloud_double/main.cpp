// Runs the cloud double on its own: prints its API base address and serves until standard input
// closes. Useful for trying the program or the front end against it by hand:
//   KORVALEN_API_BASE=$(...) korvalen
// Each line on standard input may be a JSON object that fills the double, for tests that drive
// it from another process:
//   {"recording": {...}}  adds a recording as the service lists it (its "id" names it)
//   {"me": {...}}         answers GET /api/me with this account from now on (no token check)
// Every handled line is answered with "ok" (or "error: ...") on standard output.
#include "cloud_double/cloud_double.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>
#include <string>

int main() {
    korvalen::test::CloudDouble cloud;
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
