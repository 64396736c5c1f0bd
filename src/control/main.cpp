// Entry point of the kramol executable.
#include "control/main_program.hpp"

int main(int argc, char** argv) { return kramol::MAIN__(argc, argv); }
