/*
 * Hands the command line to velmora::run and does nothing else.
 */
#include "app/startup.h"

int main(int argc, char** argv) { velmora::run(argc, argv); }
