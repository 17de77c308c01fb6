#include "bridge/json_budget.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvalen::bridge {
namespace {

// Counts values and nesting; returning false ends the scan at once.
class BudgetScan final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit BudgetScan(const JsonBudget& budget) : budget_(budget) {}

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool key(string_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        malformed_ = true;
        return false;
    }

    std::string refusal() const {
        if (malformed_) return {};
        if (too_deep_) return fmt::format("the arguments nest deeper than {} levels", budget_.max_depth);
        if (too_many_) return fmt::format("the arguments hold more than {} values", budget_.max_values);
        return {};
    }

private:
    bool value() {
        if (++values_ <= budget_.max_values) return true;
        too_many_ = true;
        return false;
    }
    bool open() {
        if (!value()) return false;
        if (++depth_ <= budget_.max_depth) return true;
        too_deep_ = true;
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }

    const JsonBudget& budget_;
    std::size_t values_ = 0;
    std::size_t depth_ = 0;
    bool too_many_ = false;
    bool too_deep_ = false;
    bool malformed_ = false;
};

}  // namespace

std::string json_budget_refusal(std::string_view body, const JsonBudget& budget) {
    // A cheap bound first: every value of a container but its first follows a comma, a key is
    // counted with its value, and each level of nesting opens a bracket. Texts may hold these
    // characters too, so this only over-counts; most bodies (a screenshot's Base64 text holds
    // none of them) are within it and need no exact pass.
    std::size_t commas = 0, opens = 0;
    for (char ch : body) {
        commas += ch == ',';
        opens += ch == '[' || ch == '{';
    }
    if (opens <= budget.max_depth && 1 + 2 * (commas + opens) <= budget.max_values) return {};
    BudgetScan scan(budget);
    (void)nlohmann::json::sax_parse(body.begin(), body.end(), &scan, nlohmann::json::input_format_t::json, true);
    return scan.refusal();
}

}  // namespace korvalen::bridge
