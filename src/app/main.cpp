// Process entry: logging first, then the application.
#include "app/app.hpp"

int main(int argc, char** argv) { return korvalen::app::run(argc, argv); }
