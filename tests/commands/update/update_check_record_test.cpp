/*
 * An update check is written as JSON with its keys in fixed order, and a stable version or notes
 * without a value appear as null.
 */
#include "commands/update/update_commands.hpp"

#include <gtest/gtest.h>

namespace korvalen::commands {
namespace {

TEST(UpdateCheckRecord, KeysInOrderWithAbsentValuesAsNull) {
    UpdateCheck c;
    c.current = "0.1.0";
    EXPECT_EQ(strict_json::to_text(c),
              R"({"available":false,"current":"0.1.0","latest":"","notes":"","latest_is_stable":false,)"
              R"("stable_version":null,"stable_notes":null,"stable_is_downgrade":false})");
}

}  // namespace
}  // namespace korvalen::commands
