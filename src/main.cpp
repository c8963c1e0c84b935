/*
 * Hands the process arguments to palvex::run and exits with its result.
 */
#include "lib.h"

int main(int argc, char** argv) { return palvex::run(argc, argv); }
