// The selector over a big folder: the time from the start of the listing until the grid
// is drawn, for a folder of N files (default 10,000) with host names a tenth of which need
// an alias, and the time one scroll by a page takes on that listing.
//
//   bench_selector [FILES]
//
// Exit status 0 when the listing and first drawing take under a second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_sel/file_sel.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    char templ[] = "/tmp/smf98-selector-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 2;
    const fs::path dir = templ;
    for (int i = 0; i < files; ++i) {
        // Every tenth name is no 8.3 name and gets an alias.
        const std::string name = i % 10 == 0 ? "A long song name " + std::to_string(i) + ".mid"
                                             : "S" + std::to_string(i) + ".MID";
        std::ofstream(dir / name) << "x";
    }
    fs::current_path(dir);
    platform::console_start_headless();

    // From the listing to the grid with its highlight: one ESC ends the key loop at once.
    const auto start = Clock::now();
    const int max = file_list("*.std", "*.mid");
    platform::console_push_key(platform::key_esc);
    select(max);
    const double list_ms = ms_since(start);

    // One page down and back, from the top.
    platform::console_push_key(platform::key_page_down);
    platform::console_push_key(platform::key_page_up);
    platform::console_push_key(platform::key_esc);
    const auto scroll_start = Clock::now();
    select(max);
    const double scroll_ms = ms_since(scroll_start);

    std::printf(
        "entries %d  listing and first grid %.1f ms  select with two page scrolls %.2f ms\n", max,
        list_ms, scroll_ms);
    platform::console_stop();
    fs::current_path("/");
    fs::remove_all(dir);
    return list_ms < 1000.0 && max == files + 2 ? 0 : 1;
}
