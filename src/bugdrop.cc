/*
 * Hands the command line to run(), whose result becomes the exit status.
 */
#include "main/start.h"

int main(int argc, char** argv) { return bugdrop::start::run(argc, argv); }
