#pragma once

// Sonflash's whole program: parses the command line, builds the device list,
// creates the flashing controller and runs the event loop until Obel ends it.
// Its result is the process exit code; the option parser ends the process
// itself on --help, an unknown option or a missing value.
int sonflashMain(int argc, char** argv);
