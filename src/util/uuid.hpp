// Random identifiers for recordings and the device.
#pragma once

#include <string>

namespace korvalen::util {

// A random UUID of version 4, lower-case with hyphens ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_uuid_v4();

}  // namespace korvalen::util
