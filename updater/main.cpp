// update: replaces the firmware of a target device over a serial line.
#include "updater/run.h"

int main(int argc, char** argv) { return update::RunUpdate(argc, argv); }
