// Helpers for the analysis tests: real slices from the shared test data (read in place) and small
// gzip slices written to a unique temporary folder.
#pragma once

#include <zlib.h>

#include "support/real_data.hpp"
#include "support/temp_dir.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::combatlog::test {

using namespace korvalen::test;

inline std::filesystem::path real(const std::string& rel) { return korvalen::test::real_data_dir() / rel; }
inline std::filesystem::path raid(const std::string& file) {
    return real("raid/manaforge-omega-normal-2026-02-16/" + file);
}

inline std::string read_gz(const std::filesystem::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + p.string());
    std::string out;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return out;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One gzip member holding `text`.
inline std::string gzip_member(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class TempDir : public korvalen::test::TempDir {
public:
    // Writes raw bytes (already compressed or not) to a file in the folder.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        auto p = path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path gz(const std::string& name, const std::string& text) const {
        return write(name, gzip_member(text));
    }
};

// Lines of the current (12.0) layout for synthetic slices. `t` is "HH:MM:SS.mmm".
inline std::string at(const std::string& t) { return "12/31/2026 " + t + "  "; }

inline std::string damage(const std::string& t, const std::string& src, const std::string& src_name,
                          const std::string& dst, const std::string& dst_name, std::uint32_t spell,
                          const std::string& spell_name, long long hp, long long max_hp, long long amount,
                          long long overkill = -1, const std::string& event = "SPELL_DAMAGE") {
    std::ostringstream s;
    s << at(t) << event << ',' << src << ",\"" << src_name << "\",0xa48,0x80000000," << dst << ",\"" << dst_name
      << "\",0x514,0x80000000," << spell << ",\"" << spell_name << "\",0x1," << dst << ",0000000000000000," << hp << ','
      << max_hp << ",0,0,0,0,0,0,0,0,0,0,0.00,0.00,0,0.0000,80," << amount << ',' << amount << ',' << overkill
      << ",1,0,0,0,nil,nil,nil,ST\n";
    return s.str();
}

// The caster's current power stands eighth from the end, as advanced logging writes it.
inline std::string cast_success(const std::string& t, const std::string& src, const std::string& src_name,
                                std::uint32_t spell, const std::string& spell_name, std::uint32_t power = 0) {
    return at(t) + "SPELL_CAST_SUCCESS," + src + ",\"" + src_name + "\",0x511,0x80000000,0000000000000000,nil," +
           "0x80000000,0x80000000," + std::to_string(spell) + ",\"" + spell_name + "\",0x1," + src +
           ",0000000000000000,100,100,0,0,0,0,0,0,3," + std::to_string(power) + ",100,0,0.00,0.00,0,0.0000,80\n";
}

inline std::string unit_died(const std::string& t, const std::string& guid, const std::string& name) {
    return at(t) + "UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000," + guid + ",\"" + name +
           "\",0x514,0x80000000,0\n";
}

}  // namespace korvalen::combatlog::test

#include "combatlog/post_process/records.hpp"

#include <ostream>

namespace korvalen::combatlog {
// Readable failure output for spans and samples.
inline void PrintTo(const TimelineSpan& s, std::ostream* os) {
    *os << "{" << s.kind << "," << s.id << ",\"" << s.name << "\"," << s.start << "," << s.end << "," << s.ok << "}";
}
inline void PrintTo(const HpSample& s, std::ostream* os) { *os << "{" << s.t << "," << int(s.hp) << "}"; }
}  // namespace korvalen::combatlog
