#include "platform/sinks/midi_sink_alsa.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "platform/sinks/midi_sink_internal.h"
#include "platform/sinks/midi_sink_worker.h"

namespace platform {
namespace {

void quiet_alsa_error(const char*, int, const char*, int, const char*, ...) {}

struct Alsa {
    snd_seq_t* seq = nullptr;
    int port = -1;
    MidiStreamParser parser;
    MidiSinkWorker worker;
} alsa;

void alsa_send(uint8_t byte) {
    MidiMessage m;
    if (!alsa.parser.feed(byte, &m)) return;
    snd_seq_event_t ev;
    if (!midi_sink_alsa_event(m, &ev)) return;
    snd_seq_ev_set_source(&ev, alsa.port);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    // A failed event is as lost as on a cut cable; the sequencer gone is said at once.
    const int sent = snd_seq_event_output_direct(alsa.seq, &ev);
    if (sent < 0 && sent != -EAGAIN)
        midi_sink_report_failure(std::string("alsa: ") + snd_strerror(sent));
}

void alsa_close_now() {
    alsa.worker.stop();
    if (alsa.seq) snd_seq_close(alsa.seq);
    alsa.seq = nullptr;
    alsa.port = -1;
    alsa.parser.reset();
}

int alsa_open(const std::string& value, const std::string& arg, bool has_arg, std::string* error) {
    if (has_arg && !midi_sink_alsa_address_ok(arg)) {
        *error = midi_sink_message(value, "expected alsa or alsa:CLIENT:PORT");
        return -1;
    }
    midi_sink_silence_alsa();
    int err = snd_seq_open(&alsa.seq, "default", SND_SEQ_OPEN_OUTPUT, 0);
    if (err < 0) {
        alsa.seq = nullptr;
        *error = midi_sink_message(value, std::string("cannot open the ALSA sequencer: ") +
                                              snd_strerror(err));
        return -1;
    }
    snd_seq_set_client_name(alsa.seq, "smf98");
    alsa.port = snd_seq_create_simple_port(
        alsa.seq, "smf98", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (alsa.port < 0) {
        *error = midi_sink_message(value, std::string("cannot create the sequencer port: ") +
                                              snd_strerror(alsa.port));
        alsa_close_now();
        return -1;
    }
    if (has_arg) {
        snd_seq_addr_t dest;
        if ((err = snd_seq_parse_address(alsa.seq, &dest, arg.c_str())) < 0 ||
            (err = snd_seq_connect_to(alsa.seq, alsa.port, dest.client, dest.port)) < 0) {
            *error =
                midi_sink_message(value, "cannot connect to " + arg + ": " + snd_strerror(err));
            alsa_close_now();
            return -1;
        }
    }
    alsa.worker.start(nullptr, [](uint8_t byte, uint64_t, uint64_t) { alsa_send(byte); });
    return 0;
}

MidiSinkWorker& alsa_worker() {
    return alsa.worker;
}
void alsa_flush() {
    alsa.worker.flush();
    if (alsa.seq) snd_seq_drain_output(alsa.seq);
}
int alsa_close(uint64_t, std::string*) {
    alsa_close_now();
    return 0;
}

} // namespace

const MidiSinkOps midi_sink_alsa{"alsa",
                                 true,
                                 alsa_open,
                                 midi_sink_worker_has_room<alsa_worker>,
                                 midi_sink_worker_push<alsa_worker>,
                                 midi_sink_worker_withdraw<alsa_worker>,
                                 alsa_flush,
                                 alsa_close};

void midi_sink_silence_alsa() {
    static std::once_flag done;
    std::call_once(done, [] { snd_lib_error_set_handler(quiet_alsa_error); });
}

bool midi_sink_alsa_address_ok(const std::string& arg) {
    size_t colon = arg.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == arg.size()) return false;
    std::string port = arg.substr(colon + 1);
    return std::all_of(port.begin(), port.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool midi_sink_alsa_event(const MidiMessage& m, snd_seq_event_t* ev) {
    snd_seq_ev_clear(ev);
    int ch = m.status & 0x0F;
    switch (m.kind) {
    case MidiMessageKind::channel:
        switch (m.status & 0xF0) {
        case 0x80:
            snd_seq_ev_set_noteoff(ev, ch, m.data1, m.data2);
            return true;
        case 0x90:
            snd_seq_ev_set_noteon(ev, ch, m.data1, m.data2);
            return true;
        case 0xA0:
            snd_seq_ev_set_keypress(ev, ch, m.data1, m.data2);
            return true;
        case 0xB0:
            snd_seq_ev_set_controller(ev, ch, m.data1, m.data2);
            return true;
        case 0xC0:
            snd_seq_ev_set_pgmchange(ev, ch, m.data1);
            return true;
        case 0xD0:
            snd_seq_ev_set_chanpress(ev, ch, m.data1);
            return true;
        default: // 0xE0: the sequencer's pitch bend is centred on 0
            snd_seq_ev_set_pitchbend(ev, ch, (m.data1 | (m.data2 << 7)) - 8192);
            return true;
        }
    case MidiMessageKind::sysex:
        snd_seq_ev_set_sysex(ev, static_cast<unsigned>(m.sysex_size),
                             const_cast<uint8_t*>(m.sysex));
        return true;
    case MidiMessageKind::system_common:
        switch (m.status) {
        case 0xF1:
            ev->type = SND_SEQ_EVENT_QFRAME;
            ev->data.control.value = m.data1;
            return true;
        case 0xF2:
            ev->type = SND_SEQ_EVENT_SONGPOS;
            ev->data.control.value = m.data1 | (m.data2 << 7);
            return true;
        case 0xF3:
            ev->type = SND_SEQ_EVENT_SONGSEL;
            ev->data.control.value = m.data1;
            return true;
        case 0xF6:
            ev->type = SND_SEQ_EVENT_TUNE_REQUEST;
            return true;
        }
        return false;
    case MidiMessageKind::realtime:
        switch (m.status) {
        case 0xF8:
            ev->type = SND_SEQ_EVENT_CLOCK;
            return true;
        case 0xFA:
            ev->type = SND_SEQ_EVENT_START;
            return true;
        case 0xFB:
            ev->type = SND_SEQ_EVENT_CONTINUE;
            return true;
        case 0xFC:
            ev->type = SND_SEQ_EVENT_STOP;
            return true;
        case 0xFE:
            ev->type = SND_SEQ_EVENT_SENSING;
            return true;
        case 0xFF:
            ev->type = SND_SEQ_EVENT_RESET;
            return true;
        }
        return false;
    }
    return false;
}

} // namespace platform
