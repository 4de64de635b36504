/*
 * Chooses the console's locale first, then returns smf98play_main's result as exit status.
 */
#include "platform/console/conio.h"
#include "smf98play/smf98play.h"

int main(int argc, char** argv) {
    platform::console_choose_locale();
    return smf98play_main(argc, argv);
}
