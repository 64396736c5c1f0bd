// Entry point of the kramol executable.
#include "app/main_program.hpp"

int main(int argc, char** argv) { return kramol::run_program(argc, argv); }
