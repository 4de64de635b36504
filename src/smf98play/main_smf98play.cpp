#include "smf98play/smf98play.h"

int main(int argc, char** argv) {
    return smf98play_main(argc, argv);
}
