// Runs the cloud double on its own: prints its API base address and serves until standard input
// closes. Useful for trying the program or the front end against it by hand:
//   KORVALEN_API_BASE=$(...) korvalen
// Options (for the end-to-end tests):
//   --realtime-key KEY --realtime-secret SECRET   how /api/broadcasting/auth signs channels
//   --part-size BYTES                             the part size of new upload slots
// Each line on standard input may be a JSON object that fills the double, for tests that drive
// it from another process:
//   {"recording": {...}, "meta": {...}}  adds a recording as the service lists it (its "id"
//                         names it); "meta", when given, is what its detail carries
//   {"me": {...}}         answers GET /api/me with this account from now on (no token check)
//   {"manifest": {...}}   the updater's release manifest (anonymous and signed-in requests)
//   {"package": {"name": N, "size": S, "trickle_after": T, "truncate_at": C}}  an update
//                         package of S bytes at /releases/N; with "trickle_after", one byte
//                         every 20 ms after T bytes; with "truncate_at", the answer breaks off
//                         after C bytes
// Every handled line is answered with "ok" (or "error: ...") on standard output.
#include "cloud_double/cloud_double.hpp"
#include "cloud_double/releases.hpp"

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
            const std::string meta = j.contains("meta") ? j["meta"].dump() : "null";
            cloud.add_recording({r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump(), r.dump(), meta});
            std::cout << "ok" << std::endl;
        } else if (j.contains("manifest") && j["manifest"].is_object()) {
            cloud.releases().set_manifest(j["manifest"].dump());
            cloud.releases().set_signed_in_manifest(j["manifest"].dump());
            std::cout << "ok" << std::endl;
        } else if (j.contains("package") && j["package"].is_object() && j["package"].value("name", "") != "") {
            const auto& p = j["package"];
            korvalen::test::Delivery d;
            if (p.contains("trickle_after") && p["trickle_after"].is_number_unsigned())
                d.trickle_after = p["trickle_after"].get<std::size_t>();
            if (p.contains("truncate_at") && p["truncate_at"].is_number_unsigned())
                d.truncate_at = p["truncate_at"].get<std::size_t>();
            const auto size = p.value("size", std::size_t{1024});
            std::string bytes(size, '\0');
            for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
            cloud.releases().set_package(p["name"].get<std::string>(), std::move(bytes), d);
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
