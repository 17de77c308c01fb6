/*
 * Checks that the libraries under src depend on each other only as the table in ARCHITECTURE.md
 * allows. check_layering reads the table, collects libraries and their links from the
 * CMakeLists.txt files, and then puts links and quoted includes through the same rule. An include
 * must also be covered by a link, direct or indirect. Both the table and the library map have to
 * be complete before the checks start, since the helper lambdas read them. Everything works on
 * text, so nothing needs to be configured or built.
 */
#include "layering/layering.hpp"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace korvalen::layering {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error. For ARCHITECTURE.md that
// surfaces as the message about a missing table.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The backtick is in the set so that a name written as code in the table matches the plain library
// name. A string of nothing but these characters becomes empty.
std::string trim(std::string s) {
    const char* ws = " \t\r`";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

struct Row {
    int layer = 0;
    // Libraries of the same layer that this one may use. A name listed here does not open up a
    // higher layer.
    std::set<std::string> also;
};

// Reads the table whose header is | library | layer | may also use |.
std::map<std::string, Row> read_table(const std::string& md, std::string& error) {
    std::map<std::string, Row> rows;
    std::istringstream in(md);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (!inside) {
            if (t.starts_with("|") && t.find("library") != std::string::npos && t.find("layer") != std::string::npos &&
                t.find("may also use") != std::string::npos) {
                inside = true;
            }
            continue;
        }
        // The first line that is not a row ends the table, so later tables in the document are not
        // read.
        if (!t.starts_with("|")) break;
        std::vector<std::string> cells;
        std::string cell;
        // The leading bar is dropped so that cell 0 is the library: "| a | 2 | b, c |" gives "a",
        // "2" and "b, c". The closing bar adds no empty cell.
        std::istringstream cs(t.substr(1));
        while (std::getline(cs, cell, '|')) cells.push_back(trim(cell));
        // Passes over the dashed line below the header and rows without a layer.
        if (cells.size() < 2 || cells[0].starts_with("-")) continue;
        Row r;
        try {
            r.layer = std::stoi(cells[1]);
        } catch (...) {
            error = "layer of `" + cells[0] + "` is not a number";
            // The rows read so far are thrown away, and the caller has to look at `error` first to
            // tell this from a missing table.
            return {};
        }
        if (cells.size() > 2) {
            std::istringstream us(cells[2]);
            std::string u;
            while (std::getline(us, u, ',')) {
                if (auto n = trim(u); !n.empty()) r.also.insert(n);
            }
        }
        rows[cells[0]] = r;
    }
    if (rows.empty()) error = "no dependency table (| library | layer | may also use |) in ARCHITECTURE.md";
    return rows;
}

// An exact name wins over a pattern: with rows "ui_*" and "ui_main", the library ui_main gets its
// own row and ui_list the pattern's. If several patterns fit, the first in sorted order is taken.
// The pointer refers into the table and is valid as long as the table is.
const Row* row_of(const std::map<std::string, Row>& table, const std::string& lib) {
    if (auto it = table.find(lib); it != table.end()) return &it->second;
    for (const auto& [name, row] : table) {
        if (name.ends_with("*") && lib.starts_with(name.substr(0, name.size() - 1))) return &row;
    }
    return nullptr;
}

struct Library {
    fs::path folder;
    std::set<std::string> links;  // korvalen_ libraries, without the prefix
};

// Takes the first argument as the target and collects the korvalen_ names after it as links.
// target_link_libraries(korvalen_a PUBLIC korvalen_b) records b under a in extra_links. Calls may
// span lines, since the pattern runs up to the first closing parenthesis.
void read_cmake(const fs::path& file, std::map<std::string, Library>& libs,
                std::map<std::string, std::set<std::string>>& extra_links) {
    const std::string text = read_text(file);
    static const std::regex call(R"((korvalen_add_library|add_library|target_link_libraries)\s*\(([^)]*)\))");
    static const std::regex token(R"(korvalen_([A-Za-z0-9_]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
        const std::string fn = (*it)[1];
        const std::string args = (*it)[2];
        std::istringstream as(args);
        std::string first;
        as >> first;
        std::set<std::string> names;
        std::string rest((std::istreambuf_iterator<char>(as)), {});
        for (auto t = std::sregex_iterator(rest.begin(), rest.end(), token); t != std::sregex_iterator(); ++t) {
            names.insert((*t)[1]);
        }
        if (fn == "korvalen_add_library") {
            // Assigns the whole entry, links included. Links from target_link_libraries are
            // therefore kept apart and merged after all files are read; otherwise a file visited
            // earlier would lose its links here.
            libs[first] = {file.parent_path(), names};
        } else if (fn == "add_library") {
            // 9 is the length of "korvalen_". Only the folder is set, so links already recorded
            // stay.
            if (first.starts_with("korvalen_")) libs[first.substr(9)].folder = file.parent_path();
        } else if (first.starts_with("korvalen_")) {
            extra_links[first.substr(9)].insert(names.begin(), names.end());
        }
    }
}

}  // namespace

std::string Violation::text() const { return file + ": " + library + " -> " + uses + ": " + why; }

std::vector<Violation> check_layering(const fs::path& repo) {
    std::vector<Violation> out;
    std::string table_error;
    const auto table = read_table(read_text(repo / "ARCHITECTURE.md"), table_error);
    // Without a usable table every library would be reported as unlisted, so the one real cause is
    // returned alone.
    if (!table_error.empty()) {
        out.push_back({"-", "ARCHITECTURE.md", "-", table_error});
        return out;
    }

    const fs::path src = repo / "src";
    std::map<std::string, Library> libs;
    std::map<std::string, std::set<std::string>> extra;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (e.path().filename() == "CMakeLists.txt") read_cmake(e.path(), libs, extra);
    }
    for (auto& [name, l] : extra) {
        // Links of targets that are not known libraries, such as executables, are dropped here.
        if (auto it = libs.find(name); it != libs.end()) it->second.links.insert(l.begin(), l.end());
    }
    // A call with no target name leaves an entry under the empty string, which `owner` uses to say
    // that no library owns a file.
    libs.erase("");

    // The library that owns a file: the deepest library folder above it.
    auto owner = [&](const fs::path& file) -> std::string {
        std::string best;
        std::size_t depth = 0;
        for (const auto& [name, l] : libs) {
            auto rel = file.lexically_relative(l.folder);
            if (rel.empty() || *rel.begin() == "..") continue;
            // Depth is the number of path components, so for src/a/b/x.cpp the folder src/a/b
            // beats src/a.
            std::size_t d = std::distance(l.folder.begin(), l.folder.end());
            if (d >= depth) best = name, depth = d;
        }
        return best;
    };
    // Everything reachable through links, at any distance. A name is queued only when first seen,
    // so the walk also ends if libraries link each other in a circle.
    auto closure = [&](const std::string& lib) {
        std::set<std::string> seen;
        std::vector<std::string> todo{lib};
        while (!todo.empty()) {
            auto n = todo.back();
            todo.pop_back();
            if (auto it = libs.find(n); it != libs.end()) {
                for (const auto& d : it->second.links) {
                    if (seen.insert(d).second) todo.push_back(d);
                }
            }
        }
        return seen;
    };
    // Empty when `from` may use `to`, else why not.
    auto rule = [&](const std::string& from, const std::string& to) -> std::string {
        const Row* a = row_of(table, from);
        const Row* b = row_of(table, to);
        if (!a) return "`" + from + "` is not in the dependency table";
        if (!b) return "`" + to + "` is not in the dependency table";
        // A lower layer is open to all above it and needs no entry in the table.
        if (b->layer < a->layer) return {};
        if (b->layer == a->layer && a->also.count(to)) return {};
        return b->layer > a->layer
                   ? "uses a higher layer (" + std::to_string(a->layer) + " -> " + std::to_string(b->layer) + ")"
                   : "same layer, not allowed by the table";
    };
    auto rel = [&](const fs::path& p) { return p.lexically_relative(repo).generic_string(); };

    // Direct links are enough here, because an indirect one is judged at the library that declares
    // it.
    for (const auto& [name, l] : libs) {
        for (const auto& d : l.links) {
            if (!libs.count(d)) continue;  // test-only libraries are not part of the rule
            if (auto why = rule(name, d); !why.empty()) {
                out.push_back({name, rel(l.folder / "CMakeLists.txt"), d, "links it: " + why});
            }
        }
    }

    // The raw string needs the `re` delimiter because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain one.
    static const std::regex inc(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::map<std::string, std::set<std::string>> closures;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c")) continue;
        const std::string self = owner(e.path());
        if (self.empty()) continue;
        // Computed once per library and reused for its other files.
        if (!closures.count(self)) closures[self] = closure(self);
        std::istringstream in(read_text(e.path()));
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, inc)) continue;
            const fs::path target = src / m[1].str();
            if (!fs::exists(target)) continue;  // system, generated or test headers
            const std::string to = owner(target);
            if (to.empty() || to == self) continue;
            if (auto why = rule(self, to); !why.empty()) {
                out.push_back({self, rel(e.path()), to, "includes \"" + m[1].str() + "\": " + why});
            } else if (!closures[self].count(to)) {
                // Reached only if the layers allow the use, so an include yields at most one
                // violation.
                out.push_back({self, rel(e.path()), to, "includes \"" + m[1].str() + "\" without linking it"});
            }
        }
    }
    return out;
}

}  // namespace korvalen::layering
