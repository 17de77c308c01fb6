// Writes the generated TypeScript types of the command surface to the file named by the first
// argument (only when its content changed, so the front end is not rebuilt for nothing).
#include "bridge/typegen/typegen.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvalen_typegen <output.ts>\n");
        return 2;
    }
    const std::filesystem::path out(argv[1]);
    const std::string text = korvalen::bridge::generate_command_types();
    std::stringstream old;
    if (std::ifstream in{out}; in) old << in.rdbuf();
    if (old.str() == text) return 0;
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    std::ofstream f(out, std::ios::trunc | std::ios::binary);
    f << text;
    return f.good() ? 0 : 1;
}
