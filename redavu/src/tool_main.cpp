/*
 * Hands the raw arguments to run and exits with its status.
 */
#include "redavu/src/shell.hpp"

int main(int argc, char** argv) { return chatdata::run(argc, argv); }
