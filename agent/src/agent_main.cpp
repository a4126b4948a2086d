/*
 * Program entry point; hands the arguments unchanged to entry::main.
 */
#include "agent/src/main.hpp"

int main(int argc, char** argv) { return entry::main(argc, argv); }
