// What the sixteen MIDI channels hold: the state their messages set (program, bank,
// controllers, pitch bend, pressure, RPN and NRPN values, the notes sounding), kept as
// the tick handler sends it, and rebuilt for a seek. Also mute and solo, and the latest
// text event.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int channel_count = 16;
constexpr int drum_channel = 9;        // channel 10, the General MIDI percussion channel
constexpr int params_per_channel = 16; // RPN and NRPN values kept per channel; more are not

// One registered (RPN) or non-registered (NRPN) parameter's value.
struct Param_value {
    bool nrpn = false;
    uint16_t number = 0; // MSB << 7 | LSB of the selection
    int16_t msb = -1;    // data entry, -1 not set
    int16_t lsb = -1;
};

// A channel as its messages leave it. -1: never set. "touched" remembers what was ever
// sent since the song started, so that a seek back can put it to its default again.
struct Channel_state {
    int16_t controller[128];
    bool touched[128];
    int16_t program;
    bool program_touched;
    int32_t bend; // 14 bits
    bool bend_touched;
    int16_t pressure;
    bool pressure_touched;
    uint8_t rpn[2];   // the RPN selection, MSB and LSB (127 127: none)
    uint8_t nrpn[2];  // the NRPN selection
    bool nrpn_active; // the last selection was an NRPN one
    bool selection_touched;
    Param_value params[params_per_channel];
    int param_count;
    uint8_t velocity[128]; // the notes sounding, by the velocity of their note-on; 0: off
};

// Every field as at the start of a song: nothing set, no note sounding.
void channel_clear(Channel_state* c);
// A channel message applied to the state: status (0x80 to 0xEF), its data bytes.
void channel_apply(Channel_state* c, uint8_t status, uint8_t d1, uint8_t d2);
// The General MIDI value of a controller that was never set.
uint8_t controller_default(int number);
// Sends what makes a receiver hold target, on channel ch, given that it got what
// sent says was sent (touched values with no target value go back to their defaults).
// No note is sent. Bank before program, the RPN/NRPN selection last.
void channel_send_state(int ch, const Channel_state& target, const Channel_state& sent);

// The channels as the tick handler has sent them since playback started.
extern Channel_state Chan[channel_count];
// Channels whose note-ons are not sent (bit ch), and the soloed one (-1: none). A solo
// silences every other channel. The foreground sets them while the tick handler reads
// them: atomics, so that each interrupt sees a whole value.
extern std::atomic<uint16_t> Muted;
extern std::atomic<int> Solo;
// The lyric met last while playing, its bytes as the file has them: an FF 05 lyric whole,
// or in a karaoke file the line that its FF 01 words have reached (see text_seen).
// Last_text_length bytes of Last_text hold it; Last_text_cut: it had more, and they were
// left out. Last_text_type: the event's type (1 or 5; 0 none).
constexpr int last_text_size = 160;
extern char Last_text[last_text_size];
extern volatile int Last_text_length;
extern volatile bool Last_text_cut;
extern volatile int Last_text_type;
// The file loaded is named as a karaoke file is (*.kar): its FF 01 texts are its words
// even without the karaoke file's own mark. Set by the program after a load.
extern bool Karaoke_named;

// For the tick handler, inside the interrupt: a channel message it interprets, kept in
// Chan. False for a note-on that mute or solo keeps out: it is not sent.
bool channel_sent(uint8_t status, uint8_t d1, uint8_t d2);
// Whether mute or solo keeps channel ch's note-ons out.
bool channel_kept_out(int ch);
// Whether the message is a note-on that mute or solo keeps out.
bool channel_silenced(uint8_t status, uint8_t d2);
// smf98play --transpose: semitones added to the key of every note-on, note-off and
// polyphonic pressure, except on channel 10 (the drums); 0 (smf98's player) changes
// nothing. Set before play starts.
extern int Transpose;
// The key of a message with that status moved by Transpose; false when the key falls
// outside 0-127 (the note-on and its note-off both stay out, so no note hangs).
bool channel_transposed(uint8_t status, uint8_t* key);
// A text meta event it stepped over. Only lyrics are kept: FF 05 events, and the FF 01
// texts of a karaoke file (one named *.kar, or whose FF 01 texts have held the mark
// "@KMIDI KARAOKE FILE"): there, texts that begin with '@' are the file's own information
// (title, language), a text that begins with '\' (a new verse) or '/' (a new line) starts
// the line anew without it, and any other text is a syllable that goes on the line.
void text_seen(uint8_t type, const unsigned char* data, uint32_t length);

// m and o in the channel view: mutes or unmutes channel ch, solos it or ends its solo;
// then lets go the notes that now sound on a channel kept out. Call with interrupts on.
void channel_mute_toggle(int ch);
void channel_solo_toggle(int ch);

// Every channel cleared, no text: call with playback stopped, when a song starts.
void channels_reset();
// Note-off for every note sounding on the channels (the state forgets them); with
// sustain too, the pedal is let go (CC 64 0) and left as the state says. Call with the
// handler held off or stopped.
void channels_silence();
