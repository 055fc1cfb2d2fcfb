#include "cli.h"

int main(int argc, char** argv) { return brelvantix::run_main(argc, argv); }
