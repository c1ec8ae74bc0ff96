// The program's entry point: everything else lives in the shell.
#include "shell/startup.h"

int main(int argc, char** argv) { return tessaryn::shell::process_entry(argc, argv); }
