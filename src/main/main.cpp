// Process entry: logging first, then the application.
#include "main/app.hpp"

int main(int argc, char** argv) { return korvalen::app::run(argc, argv); }
