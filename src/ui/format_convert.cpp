// The conversion on the console: the format test, the name prompt on row 1, the split
// with its progress count and ENTER to stop, the writing and the closing message.
#include <string>

#include "convert/convert.h"
#include "platform/console/conio.h"
#include "smf/smf.h"

namespace {

constexpr int Message_x = 10;
constexpr int Progress_x = 35;
constexpr int Message_width = 54; // columns 10 to 63 of row 1

// A failure on row 1, over what the prompt left there. Like the format refusal it stays
// on the screen after the call.
void show_failure(const std::string& text) {
    platform::gotoxy(Message_x, 1);
    platform::printf("%-*s", Message_width, text.c_str());
}

// The refusals before the prompt. True when the file can be converted.
bool check_loaded() {
    const Convert_check check = convert_check();
    if (check == Convert_check::ready) {
        return true;
    }
    if (check == Convert_check::not_format_0) {
        platform::printf("Foramt=%d", Format);
    } else {
        platform::printf("%s", convert_refusal(check).c_str());
    }
    return false;
}

} // namespace

Split_step convert_walk(Split* s) {
    for (;;) {
        if (platform::kbhit() && platform::getch() == platform::key_return) {
            return Split_step::end;
        }
        const Split_step step = split_event(s);
        if (step == Split_step::grown) {
            platform::gotoxy(Progress_x, 1);
            platform::printf("%6ldbyte", split_walked(s));
        } else if (step != Split_step::next) {
            return step;
        }
    }
}

void format_convert() {
    platform::gotoxy(Message_x, 1);
    if (!check_loaded()) {
        return;
    }
    platform::printf("%50s", "");
    platform::gotoxy(Message_x, 1);
    platform::printf("new file_name= ");
    char file_name[16] = {};
    platform::gets(file_name, sizeof file_name); // a longer reply is cut at 15 characters
    if (file_name[0] == '\0') {
        // An empty reply never falls back to a name of its own: nothing is written.
        show_failure("no file name: nothing written");
        return;
    }
    platform::printf(" convert\n");
    // Keys typed ahead of the walk (a second RETURN, the end of a paste) are not a RETURN
    // pressed while it runs: they would stop it before its first event.
    platform::console_discard_keys();

    Split s;
    split_start(&s);
    const Split_step step = split_close(&s, convert_walk(&s));
    if (step != Split_step::end) {
        show_failure(split_message(step, &s));
        return;
    }
    std::string error;
    if (write_converted(&s, file_name, &error) != 0) {
        show_failure(error);
        return;
    }
    platform::gotoxy(Message_x, 1);
    platform::printf("convert end  press anykey                             ");
    platform::getch();
    platform::gotoxy(Message_x, 1);
    platform::printf("%*s", Message_width, "");
}
