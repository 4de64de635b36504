// smf98's load: the loader with smf98's limits, and smf98's messages on the screen. The
// only part of the loader that prints, so that a program without a screen links none.
#include "platform/console/conio.h"
#include "smf/smf.h"

int get_file(const char* file_name) {
    const Load_limits limits;
    const Song& song = load_smf(file_name, limits);
    if (song.loaded()) return 0;
    platform::printf("%s", load_message(song.failure, file_name, limits).c_str());
    return -1;
}
