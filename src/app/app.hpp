#pragma once

namespace korvalen::app {

// Sets up logging under the data folder, then runs the application. Returns the exit code.
int run(int argc, char** argv);

}  // namespace korvalen::app
