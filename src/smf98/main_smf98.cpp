/*
 * Sets the console's locale before smf98_main runs, whose result is the exit status.
 */
#include "platform/console/conio.h"
#include "smf98/driver.h"

int main(int argc, char** argv) {
    platform::console_choose_locale();
    return smf98_main(argc, argv);
}
