/*
 * Passes the arguments to sonflashMain(), whose result becomes the exit code.
 */
#include "sonflashmain.h"

int main(int argc, char** argv)
{
    return sonflashMain(argc, argv);
}
