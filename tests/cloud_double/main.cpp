// Runs the cloud double on its own: prints its API base address and serves until standard input
// closes. Useful for trying the program or the front end against it by hand:
//   KORVALEN_API_BASE=$(...) korvalen
// Options (for the end-to-end tests):
//   --realtime-key KEY --realtime-secret SECRET   how /api/broadcasting/auth signs channels
//   --part-size BYTES                             the part size of new upload slots
#include "cloud_double/cloud_double.hpp"

#include <cstdlib>
#include <iostream>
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
    }
    return 0;
}
