#include "support/reset.h"

#include <cstring>

#include "convert/layout.h"
#include "driver/driver.h"
#include "driver/smf98play.h"
#include "driver/status.h"
#include "file_sel/file_sel.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "player/player.h"
#include "support/midi_machine.h"

namespace testsupport {

void reset_system() {
    Buffer_top = Buffer = F_buff = nullptr;
    Buffer_bytes = Buffer_size;
    reset_file_globals();
    playback_reset();
    status_reset();
    player_console_reset();
    smf98play_reset();
    reset_midi_globals();
    File_name.clear();
    Highlighted = -1;
    F_name = nullptr;
    platform::dos_reset();
    platform::console_reset();
    split_buffer_reset();
}

void use_buffers(std::vector<unsigned char>& load, std::vector<unsigned char>& work) {
    load.assign(Buffer_size, 0);
    work.assign(Buffer_size, 0);
    Buffer_top = load.data();
    Buffer_bytes = Buffer_size;
    Buffer = Buffer_top;
    F_buff = work.data();
}

} // namespace testsupport
