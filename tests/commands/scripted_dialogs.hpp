// A file chooser that answers from a script and records what it was asked.
#pragma once

#include "platform/desktop/dialogs.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace korvalen::test {}

// Helpers of one area; the shared helpers (korvalen::test) are reached through it as well.
namespace korvalen::commands::test {

using namespace korvalen::test;

// The three dialog kinds share one queue, so answers must be scripted in the order in which the
// code under test opens its dialogs. The mutex guards the queue and the record, which lets a
// command run on another thread than the test.
class ScriptedDialogs final : public platform::FileDialogs {
public:
    struct Asked {
        std::string kind, title, filter, suggested;
    };
    // Passing nullopt scripts a cancelled dialog at that place in the queue.
    void answer(std::optional<std::filesystem::path> p) {
        std::lock_guard lk(mu_);
        answers_.push_back(std::move(p));
    }
    // Returns a copy made under the lock, so the caller can read it while further dialogs are
    // recorded.
    std::vector<Asked> asked() const {
        std::lock_guard lk(mu_);
        return asked_;
    }
    std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
        return next({"folder", title, "", ""});
    }
    std::optional<std::filesystem::path> pick_file(const std::string& title, const platform::FileFilter& f) override {
        return next({"file", title, describe(f), ""});
    }
    std::optional<std::filesystem::path> save_file(const std::string& title, const platform::FileFilter& f,
                                                   const std::string& suggested) override {
        return next({"save", title, describe(f), suggested});
    }

private:
    // Flattens a filter to one comparable string: name "Bilder" with png and jpg gives "Bilder:
    // png jpg".
    static std::string describe(const platform::FileFilter& f) {
        std::string s = f.name + ":";
        for (const auto& e : f.extensions) s += " " + e;
        return s;
    }
    std::optional<std::filesystem::path> next(Asked a) {
        std::lock_guard lk(mu_);
        asked_.push_back(std::move(a));
        // With no answer left the dialog counts as cancelled. The request was recorded before this
        // check, so a test can still look at its title.
        if (answers_.empty()) return std::nullopt;
        auto p = answers_.front();
        answers_.pop_front();
        return p;
    }
    mutable std::mutex mu_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<Asked> asked_;
};

}  // namespace korvalen::commands::test
