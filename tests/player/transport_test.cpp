// The player's transport on the virtual clock: pause and resume, mute and solo, and seek,
// whose chased state is checked against an independent reading of the song.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "platform/sinks/midi_sink_test_hooks.h"
#include "player/channels.h"
#include "player/transport.h"
#include "player/transport_test_hooks.h"
#include "player_fixture.h"

namespace {

using testsupport::operator+;

class TransportTest : public PlayerTest {
  protected:
    // A playback from the start, the channels' state cleared, nothing recorded yet.
    void restart() {
        end_play();
        channels_reset();
        transport_reset();
        start_play();
        platform::midi_sink_clear_recorded();
    }
};

// Program 5, then eight notes on channel 1, each sounding for 10 ticks with 10 ticks of
// silence after it, and a pan change between the notes.
Bytes eight_notes(uint8_t channel = 0) {
    Bytes t{0x00, static_cast<uint8_t>(0xC0 | channel), 0x05};
    for (uint8_t key = 60; key < 68; ++key) {
        t = t + Bytes{0x00, static_cast<uint8_t>(0x90 | channel), key,  0x64,
                      0x0A, static_cast<uint8_t>(0x80 | channel), key,  0x00,
                      0x0A, static_cast<uint8_t>(0xB0 | channel), 0x0A, key};
    }
    return t + testsupport::end_of_track();
}

TEST_F(TransportTest, PauseStopsTheBytesAndResumeGoesOnWithTheNextByteDue) {
    // Given what a straight play of the song sends in 5 ticks and in 200
    set_track(0, eight_notes());
    restart();
    ticks(5);
    const Bytes first = sent();
    ticks(195);
    const Bytes straight = sent();
    ASSERT_EQ(first, (Bytes{0xC0, 0x05, 0x90, 60, 0x64}));

    // When the song is paused after 5 ticks, while note 60 sounds
    restart();
    ticks(5);
    pause_play();
    const Bytes at_pause = sent();
    ticks(500);
    const Bytes while_paused = sent();
    const uint32_t held = Played_ticks;
    resume_play();
    ticks(195);

    // Then the pause let the note go, nothing came while paused and the position held,
    // and after the resume the song went on with its next byte as if never paused
    EXPECT_EQ(at_pause, first + Bytes({0x80, 60, 0x00}));
    EXPECT_EQ(while_paused, at_pause);
    EXPECT_EQ(held, 5u);
    EXPECT_EQ(sent(), at_pause + Bytes(straight.begin() + first.size(), straight.end()));
    EXPECT_EQ(Played_ticks, 200u);
}

TEST_F(TransportTest, APauseLetsTheSustainPedalGoAndTheResumePutsItBack) {
    // Given a song that holds the pedal down under a note
    set_track(0, {0x00, 0xB0, 0x40, 0x7F, 0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x00, 0x00,
                  0xFF, 0x2F, 0x00});
    restart();
    ticks(2);
    platform::midi_sink_clear_recorded();

    // When it is paused and resumed
    pause_play();
    const Bytes at_pause = sent();
    platform::midi_sink_clear_recorded();
    toggle_pause();

    // Then the note and the pedal were let go, and the pedal came back down
    EXPECT_EQ(at_pause, (Bytes{0x80, 0x3C, 0x00, 0xB0, 0x40, 0x00}));
    EXPECT_EQ(sent(), (Bytes{0xB0, 0x40, 0x7F}));
    EXPECT_FALSE(Paused);
}

TEST_F(TransportTest, AMutedOrOtherThanSoloedChannelSendsNoNoteOnAndEverythingElse) {
    struct Case {
        uint16_t muted;
        int solo;
        std::set<int> silent; // channels whose note-ons stay out
    };
    const Case cases[] = {
        {0x0001, -1, {0}},    {0x0002, -1, {1}},   {0x0000, 1, {0}},
        {0x0003, -1, {0, 1}}, {0x0002, 1, {0, 1}}, // a muted solo is silent too
    };
    set_track(0, eight_notes(0));
    set_track(1, eight_notes(1));
    restart();
    ticks(200);
    const Bytes straight = sent();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "muted " << c.muted << " solo " << c.solo);
        // Given the mute and solo set before the song plays
        restart();
        Muted = c.muted;
        Solo = c.solo;
        // When it plays
        ticks(200);
        // Then the bytes are the straight play's without the silenced note-ons
        Bytes expected;
        for (size_t i = 0; i < straight.size();) {
            const uint8_t status = straight[i];
            const size_t n = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
            const bool note_on = (status & 0xF0) == 0x90 && straight[i + 2] != 0;
            if (!(note_on && c.silent.count(status & 0x0F)))
                expected.insert(expected.end(), straight.begin() + i, straight.begin() + i + n);
            i += n;
        }
        EXPECT_EQ(sent(), expected);
        Muted = 0;
        Solo = -1;
    }
}

// ---- Seek ----

// A General MIDI receiver as a sound module keeps the channels: what the bytes sent set.
struct Receiver {
    struct Channel {
        int program = 0;
        int cc[128];
        int bend = 8192;
        int pressure = 0;
        int rpn[2] = {127, 127};
        int nrpn[2] = {127, 127};
        bool nrpn_active = false;
        std::map<std::pair<bool, int>, std::pair<int, int>> params; // data MSB, LSB
        std::set<int> notes;
        Channel() {
            for (int n = 0; n < 128; ++n)
                cc[n] = n == 7 ? 100 : (n == 8 || n == 10) ? 64 : n == 11 ? 127 : 0;
        }
    };
    Channel ch[16];

    void message(uint8_t status, uint8_t d1, uint8_t d2) {
        Channel& c = ch[status & 0x0F];
        switch (status & 0xF0) {
        case 0x80:
            c.notes.erase(d1);
            break;
        case 0x90:
            if (d2 == 0) {
                c.notes.erase(d1);
            } else {
                c.notes.insert(d1);
            }
            break;
        case 0xB0:
            control(c, d1, d2);
            break;
        case 0xC0:
            c.program = d1;
            break;
        case 0xD0:
            c.pressure = d1;
            break;
        case 0xE0:
            c.bend = d2 << 7 | d1;
            break;
        default:
            break;
        }
    }

    static void control(Channel& c, uint8_t n, uint8_t v) {
        if (n == 101 || n == 100) {
            c.rpn[n == 101 ? 0 : 1] = v;
            c.nrpn_active = false;
        } else if (n == 99 || n == 98) {
            c.nrpn[n == 99 ? 0 : 1] = v;
            c.nrpn_active = true;
        } else if (n == 6 || n == 38 || n == 96 || n == 97) {
            const int* sel = c.nrpn_active ? c.nrpn : c.rpn;
            if (sel[0] == 127 && sel[1] == 127) return;
            auto it = c.params.try_emplace({c.nrpn_active, sel[0] << 7 | sel[1]}, -1, -1).first;
            if (n == 6) it->second.first = v;
            if (n == 38) it->second.second = v;
            const int msb = std::max(it->second.first, 0);
            if (n == 96) it->second.first = std::min(msb + 1, 127);
            if (n == 97) it->second.first = std::max(msb - 1, 0);
        } else if (n == 121) {
            for (int k : {1, 64, 65, 66, 67})
                c.cc[k] = 0;
            c.cc[11] = 127;
            c.bend = 8192;
            c.pressure = 0;
            c.rpn[0] = c.rpn[1] = c.nrpn[0] = c.nrpn[1] = 127;
        } else if (n == 123) {
            c.notes.clear();
        } else if (n < 120) {
            c.cc[n] = v;
        }
    }

    // Bytes as the player sends them: every message with its status byte.
    void feed(const Bytes& bytes) {
        for (size_t i = 0; i < bytes.size();) {
            const uint8_t status = bytes[i];
            if (status == 0xF0) {
                while (i < bytes.size() && bytes[i] != 0xF7)
                    ++i;
                ++i;
                continue;
            }
            const size_t n = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
            ASSERT_GE(status, 0x80) << "a data byte where a status byte belongs, at " << i;
            ASSERT_LE(i + n, bytes.size());
            message(status, bytes[i + 1], n == 3 ? bytes[i + 2] : 0);
            i += n;
        }
    }
};

// The channel state of the receiver against that of a straight play, parameters set in
// the straight play only (a seek does not set a parameter back that a song never set).
void expect_same(const Receiver& got, const Receiver& want, const std::string& where) {
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(where + ", channel " + std::to_string(n + 1));
        const Receiver::Channel& g = got.ch[n];
        const Receiver::Channel& w = want.ch[n];
        EXPECT_EQ(g.program, w.program);
        for (int k = 0; k < 120; ++k) {
            if (k == 6 || k == 38 || (k >= 96 && k <= 101)) continue;
            EXPECT_EQ(g.cc[k], w.cc[k]) << "controller " << k;
        }
        EXPECT_EQ(g.bend, w.bend);
        EXPECT_EQ(g.pressure, w.pressure);
        EXPECT_EQ(g.rpn[0], w.rpn[0]);
        EXPECT_EQ(g.rpn[1], w.rpn[1]);
        EXPECT_EQ(g.nrpn[0], w.nrpn[0]);
        EXPECT_EQ(g.nrpn[1], w.nrpn[1]);
        if (w.rpn[0] != 127 || w.nrpn[0] != 127) {
            EXPECT_EQ(g.nrpn_active, w.nrpn_active);
        }
        for (const auto& [key, value] : w.params) {
            const auto it = g.params.find(key);
            ASSERT_NE(it, g.params.end()) << "parameter " << key.second;
            EXPECT_EQ(it->second, value) << "parameter " << key.second;
        }
        EXPECT_TRUE(g.notes.empty()) << "a note sounds after the seek";
    }
}

// One channel message of a song read here, for the straight play.
struct Message {
    // The tick in which a player interprets it: a track whose first delta time is 0 starts
    // in tick 1, as with a delta of 1, and so all its events come one tick later.
    uint32_t tick;
    size_t track;
    size_t order;
    uint8_t status, d1, d2;
};

// The song read as the Standard MIDI File it is: header, track chunks by their lengths,
// events by the file format's rules. A track's bytes are kept for the player.
struct Song {
    int division = 0;
    std::vector<Bytes> tracks;
    std::vector<Message> messages; // in the order the player interprets them
};

uint32_t read_vlq(const Bytes& b, size_t& i) {
    uint32_t v = 0;
    while (i < b.size()) {
        const uint8_t byte = b[i++];
        v = v << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    return v;
}

Song read_song(const Bytes& file) {
    Song song;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        const std::string tag(file.begin() + at, file.begin() + at + 4);
        const uint32_t length = uint32_t{file[at + 4]} << 24 | uint32_t{file[at + 5]} << 16 |
                                uint32_t{file[at + 6]} << 8 | file[at + 7];
        const size_t data = at + 8;
        if (data + length > file.size()) break;
        if (tag == "MThd") song.division = int16_t(file[data + 4] << 8 | file[data + 5]);
        if (tag == "MTrk" && song.tracks.size() < 16)
            song.tracks.emplace_back(file.begin() + data, file.begin() + data + length);
        at = data + length;
    }
    size_t order = 0;
    for (size_t t = 0; t < song.tracks.size(); ++t) {
        const Bytes& b = song.tracks[t];
        size_t i = 0;
        uint32_t tick = 0;
        uint8_t running = 0x90; // the player's running status before any status byte
        bool first_delta = true;
        while (i < b.size()) {
            const uint32_t delta = read_vlq(b, i);
            tick += first_delta && delta == 0 ? 1 : delta;
            first_delta = false;
            if (i >= b.size()) break;
            const uint8_t first = b[i];
            if (first == 0xFF) {
                const uint8_t type = b[i + 1];
                i += 2;
                const uint32_t n = read_vlq(b, i);
                i += n;
                if (type == 0x2F) break;
                continue;
            }
            if (first == 0xF0 || first == 0xF7) {
                ++i;
                i += read_vlq(b, i);
                continue;
            }
            if (first & 0x80) {
                running = first;
                ++i;
            }
            const bool one = (running & 0xF0) == 0xC0 || (running & 0xF0) == 0xD0;
            if (i + (one ? 1 : 2) > b.size()) break;
            song.messages.push_back(
                Message{tick, t, order++, running, b[i], one ? uint8_t{0} : b[i + 1]});
            i += one ? 1 : 2;
        }
    }
    std::stable_sort(song.messages.begin(), song.messages.end(),
                     [](const Message& a, const Message& b) {
                         return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
                     });
    return song;
}

// The receiver after a straight play of tick ticks: the messages due up to it.
Receiver straight_to(const Song& song, uint32_t tick) {
    Receiver r;
    for (const Message& m : song.messages) {
        if (m.tick > tick) break;
        r.message(m.status, m.d1, m.d2);
    }
    for (auto& c : r.ch)
        c.notes.clear(); // the seek lets every note go
    return r;
}

class SeekTest : public TransportTest {
  protected:
    void use(const Song& song) {
        Division = static_cast<int16_t>(song.division);
        for (size_t t = 0; t < song.tracks.size(); ++t)
            set_track(static_cast<int>(t), song.tracks[t]);
    }

    // Plays from the start for `from` ticks (at most a bounded number, played on the
    // clock, the rest sought to), then seeks to each target in turn: after each the
    // receiver of everything sent holds what a straight play to the target gives.
    void check(const Song& song, uint32_t from, const std::vector<uint32_t>& targets,
               const std::string& name) {
        restart();
        Receiver receiver;
        ticks(static_cast<int>(std::min<uint32_t>(from, 20000)));
        for (uint32_t target : targets) {
            seek_to_tick(target);
            receiver.feed(sent());
            platform::midi_sink_clear_recorded();
            expect_same(receiver, straight_to(song, target),
                        name + " at tick " + std::to_string(target));
            EXPECT_EQ(Played_ticks, target);
        }
    }
};

// Bank, program, controllers, an RPN and an NRPN, pitch bend and pressure on channel 2,
// each changed at tick 10 and again at tick 40, notes between them.
Bytes state_song() {
    return Bytes{0x00, 0xB1, 0x00, 0x01, 0x00, 0xB1, 0x20, 0x02, 0x00, 0xC1, 0x10, 0x00, 0xB1, 0x07,
                 0x50, 0x00, 0xB1, 0x65, 0x00, 0x00, 0xB1, 0x64, 0x00, 0x00, 0xB1, 0x06, 0x0C, 0x00,
                 0xB1, 0x63, 0x01, 0x00, 0xB1, 0x62, 0x08, 0x00, 0xB1, 0x06, 0x40, 0x00, 0xE1, 0x00,
                 0x50, 0x00, 0xD1, 0x30, 0x0A, 0x91, 0x3C, 0x64, 0x1E, 0x81, 0x3C, 0x00, 0x00, 0xC1,
                 0x11, 0x00, 0xB1, 0x07, 0x60, 0x00, 0xB1, 0x01, 0x20, 0x00, 0xB1, 0x65, 0x00, 0x00,
                 0xB1, 0x64, 0x00, 0x00, 0xB1, 0x06, 0x02, 0x00, 0xE1, 0x00, 0x40, 0x00, 0x91, 0x3E,
                 0x64, 0x64, 0x81, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00};
}

TEST_F(SeekTest, TheChasedStateIsAStraightPlaysForwardAndBack) {
    const Song song = read_song(testsupport::smf0(state_song(), 96));
    use(song);
    // Forward past the second changes, back between them, back to the start, forward again
    check(song, 5, {50, 20, 0, 45, 1}, "the state song");
}

TEST_F(SeekTest, BankGoesBeforeProgramAndNoNoteIsSent) {
    use(read_song(testsupport::smf0(state_song(), 96)));
    restart();
    ticks(1);
    platform::midi_sink_clear_recorded();
    seek_to_tick(20);
    const Bytes chased = sent();
    ASSERT_GE(chased.size(), 8u);
    // The note at tick 10 is not sounded; its channel's bank comes first
    EXPECT_EQ(Bytes(chased.begin(), chased.begin() + 8),
              (Bytes{0xB1, 0x00, 0x01, 0xB1, 0x20, 0x02, 0xC1, 0x10}));
    for (size_t i = 0; i + 2 < chased.size(); ++i)
        EXPECT_FALSE((chased[i] & 0xF0) == 0x90 && chased[i + 2] != 0) << "note-on at " << i;
    // And the song goes on from there: the note 40 ticks into the song comes in the 21st
    // tick after (the song's first delta time of 0 plays in tick 1)
    platform::midi_sink_clear_recorded();
    ticks(20);
    const Bytes before = sent();
    ticks(1);
    const Bytes all = sent();
    const Bytes note{0x91, 0x3E, 0x64};
    EXPECT_EQ(std::count(before.begin(), before.end(), 0x91), 0);
    EXPECT_NE(std::search(all.begin(), all.end(), note.begin(), note.end()), all.end())
        << testing::PrintToString(all);
}

TEST_F(SeekTest, PastTheEndEndsTheSongAndBeforeTheStartIsTheStart) {
    use(read_song(testsupport::smf0(state_song(), 96)));
    restart();
    ticks(30);
    // When the seek goes back further than the song has played
    seek_by(-60'000'000);
    EXPECT_EQ(Played_ticks, 0u);
    // Then it plays from the start: the first tick sends the first messages again
    platform::midi_sink_clear_recorded();
    ticks(1);
    const Bytes again = sent();
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + 3), (Bytes{0xB1, 0x00, 0x01}));
    // When the seek goes past the end
    seek_by(60'000'000);
    platform::midi_sink_clear_recorded();
    ticks(200);
    // Then the song has ended: nothing more comes
    EXPECT_TRUE(transport_at_end());
    EXPECT_TRUE(sent().empty());
}

TEST_F(SeekTest, FiveSecondsGoByTheTempoMapAndTheTempoThereIsSet) {
    // Given division 100 and a tempo event of 250,000 us a quarter note at the start: the
    // first tick at the load's 5,000 us, the ticks after it at 2,500 us
    const Bytes track{0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90, 0x97, 0x38, 0x90, 0x3C,
                      0x40, 0x87, 0x68, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    use(read_song(testsupport::smf0(track, 100)));
    tempo_after_load();
    restart();
    ticks(1);
    TEMPO = 3000; // a tempo key's change, which the file's tempo at the target replaces

    // When the song seeks 5 s on from its first tick
    seek_by(5'000'000);

    // Then it stands 2,000 ticks further, at the file's tempo there. The timer plays the
    // file's 5,000 us and 2,500 us ticks as eight periods of 1,562 and 781 counts: 4,998.4
    // and 2,499.2 us, so 5 s on from the first tick's end is 2,000.6 ticks on.
    EXPECT_EQ(Played_ticks, 2001u);
    EXPECT_EQ(TEMPO, 2500u);
    EXPECT_EQ(song_ticks_to_us(1999), 4'998'400u);
    EXPECT_EQ(song_us_to_ticks(4'998'400), 1999u);
    EXPECT_EQ(song_us_to_ticks(4'998'399), 1998u);

    // When it seeks back to within the second tick (tick 2001 ends at 5,003,398.4 us), it
    // has played its first tick again; once more 5 s back, it is at the start with the
    // load's tempo
    seek_by(-4'998'000);
    EXPECT_EQ(Played_ticks, 1u);
    EXPECT_EQ(TEMPO, 2500u);
    seek_by(-5'000'000);
    EXPECT_EQ(Played_ticks, 0u);
    EXPECT_EQ(TEMPO, 5000u);
}

// A seek the tick handler applies in its own interrupt gives what one applied between
// interrupts gives: the same bytes, the same position, and after it the song's ticks in
// the same interrupts (under the exact timer at the same times on the clock, as a seek's
// tempo takes counter 0 from its next period on in both).
TEST_F(SeekTest, TheHandlersInterruptAppliesASeekAsTheForegroundWould) {
    // Given two tempos, a pedal and notes on two channels
    Bytes ch0{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xB0, 0x40, 0x7F};
    for (uint8_t key = 60; key < 72; ++key)
        ch0 = ch0 + Bytes{0x00, 0x90, key, 0x50, 0x07, 0x80, key, 0x00, 0x05};
    ch0 = ch0 + Bytes{0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90, 0x00, 0xC0, 0x09} +
          testsupport::end_of_track();
    const Bytes ch1 = Bytes{0x03, 0xC1, 0x10, 0x40, 0x91, 0x40, 0x40, 0x40, 0x81, 0x40, 0x00} +
                      testsupport::end_of_track();
    struct Case {
        bool exact;
        bool paused;
        uint32_t from, to; // ticks played, then the seek's target
    };
    const Case cases[] = {
        {false, false, 30, 100}, {false, false, 100, 10}, {true, false, 30, 100},
        {true, false, 100, 10},  {true, true, 40, 70},    {false, true, 70, 5},
        {true, false, 10, 5000}, // past the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.exact ? "exact" : "old") << " timer, " << (c.paused ? "paused, " : "")
                     << c.from << " to " << c.to);
        Exact_timer = c.exact;
        set_track(0, ch0);
        set_track(1, ch1);
        struct Run {
            Bytes at_seek, after;
            uint32_t played;
            int64_t took_ns; // from the seek to the end of the run
        };
        const auto run = [&](bool by_handler) {
            Run r;
            tempo_after_load();
            restart();
            ticks(static_cast<int>(c.from));
            if (c.paused) pause_play();
            platform::midi_sink_clear_recorded();
            const int64_t at_seek = platform::dispatcher_now_ns();
            // When the seek is applied between interrupts, or by the handler's next one
            int interrupts = 8 * 50;
            if (by_handler) {
                EXPECT_TRUE(seek_post(c.to));
                EXPECT_EQ(sent(), Bytes{}) << "sent before the handler's interrupt";
                platform::dispatcher_run_interrupts(1);
                --interrupts;
                seek_finish();
            } else {
                seek_to_tick(c.to);
                if (c.paused) {
                    // The interrupt that applies it in the other run passes paused
                    platform::dispatcher_run_interrupts(1);
                    --interrupts;
                }
            }
            r.at_seek = sent();
            r.played = Played_ticks;
            if (c.paused) resume_play();
            platform::dispatcher_run_interrupts(interrupts);
            r.after = sent();
            r.took_ns = platform::dispatcher_now_ns() - at_seek;
            return r;
        };
        const Run between = run(false);
        const Run in_handler = run(true);
        // Then both ways agree
        EXPECT_FALSE(between.at_seek.empty());
        EXPECT_EQ(in_handler.at_seek, between.at_seek);
        EXPECT_EQ(in_handler.played, between.played);
        EXPECT_EQ(in_handler.played, std::min<uint32_t>(c.to, song_end_tick()));
        EXPECT_EQ(in_handler.after, between.after);
        if (c.exact) {
            EXPECT_EQ(in_handler.took_ns, between.took_ns);
        }
        end_play();
    }
}

// smf98play's seek sends the file's 0xF0 events and 0xF7 escapes met before the target,
// in the order the player would have sent them, before the channels' state, so that a
// reset or a drum-part message among them holds after the seek; smf98's sends none.
TEST_F(SeekTest, TheFilesSysexBeforeTheTargetGoOutFirstInTheirOrder) {
    const Bytes reset{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    const Bytes rhythm{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x02, 0x0F, 0xF7};
    const Bytes escape{0xF3, 0x01};
    const Bytes gm_on{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    // Track 1: the reset and program 5 in tick 1, the drum-part message in tick 6, a note
    // from 16 to 26, GM on in tick 36. Track 2: an escape and program 7 in tick 3.
    const Bytes t0 = Bytes{0x00, 0xF0, 0x0A} + Bytes(reset.begin() + 1, reset.end()) +
                     Bytes{0x00, 0xC0, 0x05, 0x05, 0xF0, 0x0A} +
                     Bytes(rhythm.begin() + 1, rhythm.end()) +
                     Bytes{0x0A, 0x90, 0x3C, 0x40, 0x0A, 0x80, 0x3C, 0x00, 0x0A, 0xF0, 0x05} +
                     Bytes(gm_on.begin() + 1, gm_on.end()) + testsupport::end_of_track();
    const Bytes t1 = Bytes{0x03, 0xF7, 0x02} + escape + Bytes{0x00, 0xC1, 0x07, 0x40} +
                     testsupport::end_of_track();
    const Bytes programs{0xC0, 0x05, 0xC1, 0x07};
    struct Case {
        bool send;
        uint32_t from, to;
        Bytes want; // what the seek sends
    };
    const Case cases[] = {
        {true, 2, 20, reset + escape + rhythm + programs},
        {true, 40, 4, reset + escape + programs},
        {true, 2, 50, reset + escape + rhythm + gm_on + programs},
        {true, 20, 21, Bytes{0x80, 0x3C, 0x00} + reset + escape + rhythm + programs},
        {false, 2, 50, programs},
        {false, 20, 21, Bytes{0x80, 0x3C, 0x00} + programs},
    };
    set_track(0, t0);
    set_track(1, t1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.send ? "" : "no sysex, ") << c.from << " to " << c.to);
        // Given the song played some ticks, with or without the file's sysex
        Send_sysex = c.send;
        restart();
        ticks(static_cast<int>(c.from));
        platform::midi_sink_clear_recorded();
        // When it seeks
        seek_to_tick(c.to);
        // Then the sysex up to the target go out whole in their order, then the programs
        EXPECT_EQ(sent(), c.want);
        EXPECT_EQ(Played_ticks, c.to);
        end_play();
    }
}

TEST_F(SeekTest, OverTheCorpusTheChasedStateIsAStraightPlays) {
    const std::filesystem::path corpus = SMF98_SOURCE_DIR "/../shared/corpus";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    int checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".mid" && ext != ".MID") continue;
        const Song song = read_song(testsupport::read_bytes(entry.path().string()));
        if (song.division <= 0 || song.messages.empty()) continue;
        for (size_t i = 0; i < std::size(Ch_top); ++i)
            Ch_top[i] = Ch_end[i] = nullptr;
        use(song);
        const uint32_t end = song.messages.back().tick;
        const std::string name = entry.path().filename().string();
        // From a while into the song back to a third of it, on to two thirds, and to the
        // tick before the last message's
        check(song, end / 2, {end / 3, 2 * end / 3, end - 1}, name);
        ++checked;
        if (HasFailure()) break;
    }
    EXPECT_GT(checked, 0) << "no MIDI file with a tick division in " << corpus;
}

} // namespace
