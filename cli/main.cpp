// Process entry of tessaro-statistics.
#include "cli/run.h"

int main(int argc, char** argv) { return tessaro::cli::process_main(argc, argv); }
