// update: replaces the firmware of a target device over a serial line.
#include "platform/platform.h"
#include "updater/run.h"

int main(int argc, char** argv) {
    OpenMissingStandardStreams();
    return update::RunUpdate(argc, argv);
}
