// smf98's load: the loader with smf98's limits, and smf98's messages on the screen. The
// only part of the loader that prints, so that a program without a screen links none.
#include "platform/console/conio.h"
#include "smf/smf.h"

int get_file(const char* file_name) {
    const Load_limits limits;
    const Load_error error = load_smf(file_name, limits);
    if (error == Load_error::none) return 0;
    platform::printf("%s", load_message(error, file_name, limits).c_str());
    return -1;
}
