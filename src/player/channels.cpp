// The channels' state as their messages set it, and what rebuilds it on a receiver.
#include "player/channels.h"

#include <cstring>
#include <initializer_list>

#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"

Channel_state Chan[channel_count];
std::atomic<uint16_t> Muted{0};
std::atomic<int> Solo{-1};
char Last_text[last_text_size] = "";
volatile int Last_text_length = 0;
volatile bool Last_text_cut = false;
volatile int Last_text_type = 0;
bool Karaoke_named = false;

namespace {

// A karaoke file's words have begun: its FF 01 texts are lyrics.
volatile bool Karaoke_words = false;
constexpr char Karaoke_mark[] = "@KMIDI KARAOKE FILE";

// Puts data behind the first `keep` bytes of the lyric, as far as there is room.
void lyric_set(int keep, const unsigned char* data, uint32_t length, int type) {
    const auto room = static_cast<uint32_t>(last_text_size - keep);
    const uint32_t n = length < room ? length : room;
    std::memcpy(Last_text + keep, data, n);
    Last_text_length = keep + static_cast<int>(n);
    Last_text_cut = n < length;
    Last_text_type = type;
}

} // namespace

namespace {

constexpr uint8_t bank_msb = 0, data_msb = 6, bank_lsb = 32, data_lsb = 38;
constexpr uint8_t data_increment = 96, data_decrement = 97;
constexpr uint8_t nrpn_lsb = 98, nrpn_msb = 99, rpn_lsb = 100, rpn_msb = 101;
constexpr uint8_t sustain = 64;
constexpr uint8_t reset_all_controllers = 121;

// The parameter the data entry controllers change now, or null (none selected, or the
// table is full).
Param_value* selected_param(Channel_state* c) {
    const uint8_t* sel = c->nrpn_active ? c->nrpn : c->rpn;
    if (sel[0] == 127 && sel[1] == 127) return nullptr; // the null selection
    // Joins both halves: an NRPN selection of 1 and 8 gives 1 << 7 | 8 = 136. RPN 136 is a
    // different entry, since the kind is compared too.
    const uint16_t number = static_cast<uint16_t>(sel[0] << 7 | sel[1]);
    for (int i = 0; i < c->param_count; ++i) {
        if (c->params[i].nrpn == c->nrpn_active && c->params[i].number == number)
            return &c->params[i];
    }
    // A full table drops a new parameter; the ones it holds can still change.
    if (c->param_count == params_per_channel) return nullptr;
    Param_value& p = c->params[c->param_count++];
    // The slot may hold values from before a channel_clear, which resets the count and not the
    // entries.
    p = Param_value{c->nrpn_active, number, -1, -1};
    return &p;
}

// One half is enough to switch the active kind; the other kind keeps its selection, which
// send_params sends as well.
void select(Channel_state* c, uint8_t number, uint8_t value) {
    c->selection_touched = true;
    if (number == rpn_msb || number == rpn_lsb) {
        c->rpn[number == rpn_msb ? 0 : 1] = value;
        c->nrpn_active = false;
    } else {
        c->nrpn[number == nrpn_msb ? 0 : 1] = value;
        c->nrpn_active = true;
    }
}

void data_entry(Channel_state* c, uint8_t number, uint8_t value) {
    Param_value* p = selected_param(c);
    if (p == nullptr) return;
    if (number == data_msb) {
        p->msb = value;
    } else if (number == data_lsb) {
        p->lsb = value;
    } else {
        // Increment and decrement step the MSB, within 0 to 127.
        const int now = p->msb < 0 ? 0 : p->msb;
        // An unset MSB counts as 0: an increment makes it 1, and a decrement makes it 0, which is
        // then a set value.
        p->msb = static_cast<int16_t>(number == data_increment ? (now < 127 ? now + 1 : 127)
                                                               : (now > 0 ? now - 1 : 0));
    }
}

// Reset All Controllers: what it puts back, as General MIDI receivers do.
void reset_controllers(Channel_state* c) {
    // Volume, pan, bank and program are not in the list and keep their values. touched is set
    // because the receiver's values have changed too.
    for (int n : {1, 11, 64, 65, 66, 67}) {
        c->controller[n] = controller_default(n);
        c->touched[n] = true;
    }
    c->bend = 8192;
    c->pressure = 0;
    c->bend_touched = c->pressure_touched = true;
    c->rpn[0] = c->rpn[1] = c->nrpn[0] = c->nrpn[1] = 127;
    c->selection_touched = true;
}

void control(Channel_state* c, uint8_t number, uint8_t value) {
    // 98 to 101, both halves of both selections. These and data entry are tested first, so that
    // they never land in controller[].
    if (number >= rpn_lsb - 2 && number <= rpn_msb) {
        select(c, number, value);
    } else if (number == data_msb || number == data_lsb || number == data_increment ||
               number == data_decrement) {
        data_entry(c, number, value);
    } else if (number == reset_all_controllers) {
        reset_controllers(c);
    } else if (number < 120) {
        c->controller[number] = value; // 120 and up are channel modes, no values
        c->touched[number] = true;
    }
}

void send3(uint8_t status, uint8_t d1, uint8_t d2) {
    midi_out(status);
    midi_out(d1);
    midi_out(d2);
}

void send_cc(int ch, uint8_t number, uint8_t value) {
    send3(static_cast<uint8_t>(0xB0 | ch), number, value);
}

// The others have their own place in the sending: bank before the program, selections and data
// entry in send_params. Sent among the plain ones, a data entry would change whatever parameter
// happens to be selected.
bool plain_controller(int n) {
    return n != bank_msb && n != bank_lsb && n != data_msb && n != data_lsb &&
           !(n >= data_increment && n <= rpn_msb) && n < 120;
}

void send_selection(int ch, bool nrpn, const uint8_t* sel) {
    send_cc(ch, nrpn ? nrpn_msb : rpn_msb, sel[0]);
    send_cc(ch, nrpn ? nrpn_lsb : rpn_lsb, sel[1]);
}

void send_params(int ch, const Channel_state& target, const Channel_state& sent) {
    for (int i = 0; i < target.param_count; ++i) {
        const Param_value& p = target.params[i];
        if (p.msb < 0 && p.lsb < 0) continue;
        const uint8_t sel[2] = {static_cast<uint8_t>(p.number >> 7),
                                static_cast<uint8_t>(p.number & 0x7F)};
        send_selection(ch, p.nrpn, sel);
        if (p.msb >= 0) send_cc(ch, data_msb, static_cast<uint8_t>(p.msb));
        if (p.lsb >= 0) send_cc(ch, data_lsb, static_cast<uint8_t>(p.lsb));
    }
    // The loop leaves its last parameter selected, so the target's own selection must follow, or
    // later data entry would reach the wrong one. A channel where no selection was ever touched
    // sends nothing.
    if (target.param_count == 0 && !target.selection_touched && !sent.selection_touched) return;
    // The selection as it stands, the kind selected last sent last.
    send_selection(ch, !target.nrpn_active, target.nrpn_active ? target.rpn : target.nrpn);
    send_selection(ch, target.nrpn_active, target.nrpn_active ? target.nrpn : target.rpn);
}

} // namespace

uint8_t controller_default(int number) {
    switch (number) {
    case 7:
        return 100; // volume
    case 8:
    case 10:
        return 64; // balance, pan: the middle
    case 11:
        return 127; // expression
    default:
        return 0;
    }
}

void channel_clear(Channel_state* c) {
    for (int n = 0; n < 128; ++n) {
        c->controller[n] = -1;
        c->touched[n] = false;
        c->velocity[n] = 0;
    }
    c->program = -1;
    c->bend = -1;
    c->pressure = -1;
    c->program_touched = c->bend_touched = c->pressure_touched = false;
    c->rpn[0] = c->rpn[1] = c->nrpn[0] = c->nrpn[1] = 127;
    c->nrpn_active = false;
    c->selection_touched = false;
    c->param_count = 0;
}

void channel_apply(Channel_state* c, uint8_t status, uint8_t d1, uint8_t d2) {
    switch (status & 0xF0) {
    case 0x80:
        c->velocity[d1 & 0x7F] = 0;
        break;
    case 0x90:
        c->velocity[d1 & 0x7F] = d2; // velocity 0 is a note-off
        break;
    case 0xB0:
        control(c, d1 & 0x7F, d2);
        break;
    case 0xC0:
        c->program = static_cast<int16_t>(d1 & 0x7F);
        c->program_touched = true;
        break;
    case 0xD0:
        c->pressure = static_cast<int16_t>(d1 & 0x7F);
        c->pressure_touched = true;
        break;
    case 0xE0:
        c->bend = (d2 & 0x7F) << 7 | (d1 & 0x7F);
        c->bend_touched = true;
        break;
    default:
        break; // polyphonic pressure belongs to a sounding note
    }
}

// A value set in target is sent; one unset there but touched in sent goes out as its default;
// otherwise nothing is sent. If volume was first changed after the tick sought, target has -1 and
// 100 goes out.
void channel_send_state(int ch, const Channel_state& target, const Channel_state& sent) {
    const uint8_t cc = static_cast<uint8_t>(0xB0 | ch);
    // Bank select takes effect with the next program change, so it goes first.
    for (uint8_t n : {bank_msb, bank_lsb}) {
        if (target.controller[n] >= 0 || sent.touched[n])
            send3(cc, n,
                  static_cast<uint8_t>(target.controller[n] >= 0 ? target.controller[n] : 0));
    }
    if (target.program >= 0 || sent.program_touched) {
        midi_out(static_cast<uint8_t>(0xC0 | ch));
        midi_out(static_cast<uint8_t>(target.program >= 0 ? target.program : 0));
    }
    for (int n = 0; n < 128; ++n) {
        if (!plain_controller(n)) continue;
        if (target.controller[n] >= 0) {
            send_cc(ch, static_cast<uint8_t>(n), static_cast<uint8_t>(target.controller[n]));
        } else if (sent.touched[n]) {
            send_cc(ch, static_cast<uint8_t>(n), controller_default(n));
        }
    }
    send_params(ch, target, sent);
    if (target.bend >= 0 || sent.bend_touched) {
        const int bend = target.bend >= 0 ? target.bend : 8192;
        send3(static_cast<uint8_t>(0xE0 | ch), bend & 0x7F, static_cast<uint8_t>(bend >> 7));
    }
    if (target.pressure >= 0 || sent.pressure_touched) {
        midi_out(static_cast<uint8_t>(0xD0 | ch));
        midi_out(static_cast<uint8_t>(target.pressure >= 0 ? target.pressure : 0));
    }
}

bool channel_sent(uint8_t status, uint8_t d1, uint8_t d2) {
    if (status < 0x80 || status >= 0xF0) return true;
    // A note-on kept out by mute does not sound.
    if (channel_silenced(status, d2)) return false;
    // A refused note-on does not get here, so velocity holds just the notes that were let through.
    channel_apply(&Chan[status & 0x0F], status, d1, d2);
    return true;
}

int Transpose = 0;

bool channel_transposed(uint8_t status, uint8_t* key) {
    if (Transpose == 0 || status < 0x80 || status >= 0xB0 || (status & 0x0F) == 9) return true;
    const int moved = *key + Transpose;
    if (moved < 0 || moved > 127) return false;
    *key = static_cast<uint8_t>(moved);
    return true;
}

bool channel_kept_out(int ch) {
    const int solo = Solo;
    if (solo >= 0 && solo != ch) return true;
    return (Muted >> ch) & 1;
}

bool channel_silenced(uint8_t status, uint8_t d2) {
    if ((status & 0xF0) != 0x90 || d2 == 0) return false;
    return channel_kept_out(status & 0x0F);
}

void text_seen(uint8_t type, const unsigned char* data, uint32_t length) {
    if (type == 0x05) {
        lyric_set(0, data, length, type);
        return;
    }
    if (type != 0x01) return; // names, copyright, markers, cue points: no lyric
    const uint32_t mark = sizeof Karaoke_mark - 1;
    if (length >= mark && std::memcmp(data, Karaoke_mark, mark) == 0) Karaoke_words = true;
    if (!(Karaoke_words || Karaoke_named) || length == 0 || data[0] == '@') return;
    if (data[0] == '\\' || data[0] == '/') {
        lyric_set(0, data + 1, length - 1, type);
    } else if (Last_text_type != 0x01 || Last_text_cut) {
        lyric_set(0, data, length, type); // the first words, or a line that has run full
    } else {
        lyric_set(Last_text_length, data, length, type);
    }
}

void channels_reset() {
    for (Channel_state& c : Chan)
        channel_clear(&c);
    Last_text_length = 0;
    Last_text_cut = false;
    Last_text_type = 0;
    Karaoke_words = false;
}

void channels_silence() {
    for (int ch = 0; ch < channel_count; ++ch) {
        Channel_state& c = Chan[ch];
        for (int key = 0; key < 128; ++key) {
            if (c.velocity[key] == 0) continue;
            c.velocity[key] = 0;
            send3(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(key), 0);
        }
        // Notes released under a held pedal would ring on. The state keeps its value of 64 or
        // more, so channel_send_state can press the pedal again later.
        if (c.controller[sustain] >= 64) send_cc(ch, sustain, 0);
    }
}

namespace {

// Note-offs for the notes a mute or solo now keeps out, and the state forgets them. The
// handler already sends no note-on there; what an interrupt taken ahead of its time still
// holds goes out first, so that no note-on of it comes after these note-offs.
void silence_kept_out() {
    platform::dispatcher_flush();
    platform::disable(); // the handler writes Chan while it runs
    for (int ch = 0; ch < channel_count; ++ch) {
        if (!channel_kept_out(ch)) continue;
        for (int key = 0; key < 128; ++key) {
            if (Chan[ch].velocity[key] == 0) continue;
            Chan[ch].velocity[key] = 0;
            send3(static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(key), 0);
        }
    }
    platform::enable();
}

} // namespace

void channel_mute_toggle(int ch) {
    Muted ^= static_cast<uint16_t>(1u << ch);
    silence_kept_out();
}

void channel_solo_toggle(int ch) {
    // Only the foreground writes Solo: a load and a store make the toggle.
    Solo = Solo == ch ? -1 : ch;
    silence_kept_out();
}
