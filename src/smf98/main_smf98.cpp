#include "smf98/driver.h"

int main(int argc, char** argv) {
    return smf98_main(argc, argv);
}
