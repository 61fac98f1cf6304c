// Devflash: updates the firmware of a HID device that runs an NXP application updater.
#include "DevflashMain.h"

int main() { return devflashMain(); }
