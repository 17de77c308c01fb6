/*
 * Serves single lines of real logs from a cache that reads a file whole on its first request and
 * keeps it until the process ends.
 */
#include "support/real_lines.hpp"
#include "support/real_data.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace korvalen::combatlog::test {

std::string real_path(const std::string& relative) { return (korvalen::test::real_data_dir() / relative).string(); }

std::string real_line(const std::string& relative, int number) {
    static std::mutex mu;
    static std::map<std::string, std::vector<std::string>> cache;
    // Held during the read as well, so threads asking for the same file load it once.
    std::lock_guard lk(mu);
    auto it = cache.find(relative);
    if (it == cache.end()) {
        std::ifstream in(real_path(relative), std::ios::binary);
        std::vector<std::string> lines;
        std::string l;
        while (std::getline(in, l)) {
            // Binary mode keeps the '\r' of a CRLF line end.
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines.push_back(l);
        }
        it = cache.emplace(relative, std::move(lines)).first;
    }
    // The check for below 1 comes first: a negative number would turn huge in the cast.
    if (number < 1 || static_cast<std::size_t>(number) > it->second.size()) {
        ADD_FAILURE() << "no line " << number << " in " << relative;
        return {};
    }
    return it->second[static_cast<std::size_t>(number - 1)];
}

}  // namespace korvalen::combatlog::test
