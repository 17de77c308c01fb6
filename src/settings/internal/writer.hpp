// Writes AppConfig as config.toml text: keys in declaration order, a table's plain values before
// its tables and arrays of tables, absent optionals left out, arrays of two or more plain values
// one element per line. The account token is written as given (the caller encrypts it first).
#pragma once

#include "settings/records.hpp"

#include <stdexcept>
#include <string>

namespace korvalen::settings::detail {

struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws WriteError when a path is not valid UTF-8.
std::string write_app_config_toml(const AppConfig& cfg);

}  // namespace korvalen::settings::detail
