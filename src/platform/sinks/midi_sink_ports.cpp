// The sequencer's ports that a MIDI output can play to, for smf98play -l.
#include <alsa/asoundlib.h>

#include <cstdio>
#include <string>

#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_internal.h"

namespace platform {

int midi_sink_list_ports(std::string* listing, std::string* error) {
    midi_sink_silence_alsa();
    snd_seq_t* seq = nullptr;
    const int err = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0);
    if (err < 0) {
        *error = std::string("no ALSA sequencer: ") + snd_strerror(err);
        return -1;
    }
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    char line[160];
    std::snprintf(line, sizeof line, " Port    %-32s %s\n", "Client name", "Port name");
    *listing = line;
    const int self = snd_seq_client_id(seq);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        if (id == self) continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            // A port that takes events and lets others connect to it, as a MIDI device or
            // a synthesizer does.
            const unsigned wanted = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
            if ((snd_seq_port_info_get_capability(port) & wanted) != wanted) continue;
            std::snprintf(line, sizeof line, "%3d:%-3d  %-32.32s %s\n", id,
                          snd_seq_port_info_get_port(port), snd_seq_client_info_get_name(client),
                          snd_seq_port_info_get_name(port));
            *listing += line;
        }
    }
    snd_seq_close(seq);
    return 0;
}

} // namespace platform
