/*
 * Returns the system's shared state to its starting values between tests, and supplies the buffers
 * for tests that need them. reset_system clears the program's globals first, then the console and
 * machine, then devices, sink and wire; use_buffers must come after it, since it drops both
 * buffers.
 */
#include "support/reset.h"

#include <cstring>

#include "convert/convert.h"
#include "file_sel/file_sel.h"
#include "platform/console/conio.h"
#include "platform/devices/mpu401.h"
#include "platform/devices/usart8251.h"
#include "platform/dos/dos.h"
#include "platform/machine/dispatcher_test_hooks.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/sysport.h"
#include "platform/machine/wire.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "player/player.h"
#include "smf98/driver.h"
#include "smf98play/smf98play.h"
#include "smf98play/status.h"
#include "support/midi_machine.h"
#include "ui/ui.h"

namespace testsupport {

void reset_system() {
    smf_free_buffer(); // the song's load buffer, a fixture's or the last load's
    // F_buff is forgotten, not freed: after use_buffers it points into the caller's vector, so a
    // fixture that allocated it must free it first.
    Buffer = F_buff = nullptr;
    reset_file_globals();
    playback_reset();
    status_reset();
    player_console_reset();
    smf98play_reset();
    reset_midi_globals();
    File_name.clear();
    Highlighted = -1;
    F_name = nullptr;
    file_sel_reset();
    platform::dos_reset();
    platform::console_reset();
    split_buffer_reset();
    platform::machine_reset();
    // Devices a fixture put on the bus by hand, newest first, as machine_stop does.
    platform::sysport_shutdown();
    platform::usart_shutdown();
    platform::mpu_shutdown();
    platform::pit_shutdown();
    platform::pic_shutdown();
    platform::dispatcher_reset();
    platform::midi_sink_reset();
    platform::wire_reset();
}

// The vector must outlive every use of F_buff and must not be resized meanwhile, or the pointer
// dangles.
void use_buffers(std::vector<unsigned char>& work) {
    auto* load = static_cast<unsigned char*>(platform::farmalloc(Buffer_size));
    std::memset(load, 0, Buffer_size);
    smf_take_buffer(load, Buffer_size);
    work.assign(Buffer_size, 0);
    Buffer = Buffer_top;
    F_buff = work.data();
}

} // namespace testsupport
