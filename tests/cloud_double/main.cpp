// Runs the cloud double on its own: prints its API base address and serves until standard input
// closes. Useful for trying the program or the front end against it by hand:
//   KORVALEN_API_BASE=$(...) korvalen
#include "cloud_double/cloud_double.hpp"

#include <iostream>
#include <string>

int main() {
    korvalen::test::CloudDouble cloud;
    std::cout << cloud.api_base() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
