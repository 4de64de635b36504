#include "platform/machine/dispatcher.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher_test_hooks.h"
#include "platform/machine/held_output.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/scheduling.h"

namespace platform {
namespace {

std::mutex thread_lock; // guards stop_requested and the waits of the thread
std::condition_variable timer_changed;
bool stop_requested = false;
std::thread worker;
std::atomic<bool> worker_running{false};
std::atomic<bool> worker_realtime{false};
pthread_t worker_handle{};

std::atomic<int64_t> virtual_now_ns{0};
thread_local int64_t service_due_ns = 0; // the interrupt this thread serves was due then
std::atomic<LatenessHook> lateness_hook{nullptr};
std::atomic<OutputHook> output_hook{nullptr};
std::atomic<int64_t> lead_ns{dispatcher_default_lead_ns};
std::atomic<uint64_t> taken_count{0};
std::atomic<uint64_t> restart_count{0};
std::atomic<uint64_t> merged_count{0};
std::atomic<int> stall_ms{0}; // test hook: the thread oversleeps once by this much

int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t monotonic_ns() {
    return clock_ns(CLOCK_MONOTONIC);
}

void sleep_until(int64_t when_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(when_ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The long sleep to take the next interrupt ahead, woken early when counter 0's next end is
// no longer due_ns (a count after a control word cut the running period) or a stop is
// asked. False when woken so: the thread looks at the counter afresh.
bool sleep_long_unless_cut(int64_t when_ns, int64_t due_ns) {
    if (when_ns <= monotonic_ns()) return true;
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(when_ns)};
    std::unique_lock<std::mutex> hold(thread_lock);
    return !timer_changed.wait_until(hold, until, [&] {
        int64_t end_ns = 0;
        return stop_requested || !pit_counter0_next_end(&end_ns) || end_ns != due_ns;
    });
}

// The calling thread's timer slack: the smallest, so that a wake-up is not deferred to
// batch it with others.
void set_least_timer_slack() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// Which periods of counter 0 merge into a request already raised, on the real clock. A
// period that ends while the foreground is inside a delay() it made with interrupts off
// finds the request register full, as on the chip, once that hold's delays have raised one
// request: the program itself held interrupts off across that time, as the virtual clock's
// delay() does. Every other period ending while interrupts are held off is raised in turn
// after the enable, with its own deadline: a hold the host stretched by preempting the
// foreground took microseconds on the old machine and costs the song no period.
class HeldDelayMerge {
  public:
    // Whether the period ending at due_ns merges instead of being raised.
    bool merges(int64_t due_ns) {
        uint64_t hold = 0;
        const bool in_delay = cpu_held_delay_at(due_ns, &hold);
        bool merge = false;
        if (in_delay) {
            // The last raised period may have been taken ahead, before the delay was begun:
            // ending inside it, it was that hold's request.
            uint64_t last_hold = 0;
            merge = hold == request_hold_ ||
                    (have_raised_ && cpu_held_delay_at(last_raised_ns_, &last_hold) &&
                     last_hold == hold);
            request_hold_ = hold;
        }
        if (!merge) {
            have_raised_ = true;
            last_raised_ns_ = due_ns;
        }
        cpu_forget_held_delays_before(last_raised_ns_);
        return merge;
    }

  private:
    uint64_t request_hold_ = 0; // the hold whose delays raised a request (0: none)
    bool have_raised_ = false;
    int64_t last_raised_ns_ = 0;
};

void send_held_output() {
    held_output_send();
}

// The thread: sleep to the end of counter 0's period, raise IRQ0, and so on. A wake-up
// past the deadline raises at once, and so do the ones after it until the schedule is
// met again: each is raised after the previous one's routine has run, so none is lost.
// The same holds after a request waited for the foreground to enable interrupts, apart
// from the periods of a delay() made with interrupts off (HeldDelayMerge).
//
// Every period that ends within the lead of now is taken at once, one after another, and
// what each routine sends goes to the sink as it returns, stamped with its deadline: the
// sink places it by the stamp. So the thread wakes once per lead less the margin while
// interrupts come often, and how promptly it wakes does not decide when a note sounds.
// Only a request the controller delivers at once, to this thread, is taken ahead.
void run() {
    set_least_timer_slack();
    HeldDelayMerge held_delay_merge;
    for (;;) {
        int64_t due_ns = 0;
        {
            std::unique_lock<std::mutex> hold(thread_lock);
            timer_changed.wait(hold,
                               [&] { return stop_requested || pit_counter0_next_end(&due_ns); });
            if (stop_requested) return;
        }
        // Beyond the lead: sleep to the margin before the deadline, within the lead, so that
        // a wake-up somewhat late still hands the output over before its time.
        const int64_t lead = lead_ns.load();
        int64_t ahead_ns = due_ns - monotonic_ns();
        if (ahead_ns > lead) {
            if (!sleep_long_unless_cut(due_ns - std::min(dispatcher_wake_margin_ns, lead), due_ns))
                continue;
            ahead_ns = due_ns - monotonic_ns();
        }
        const bool take_ahead = lead > 0 && ahead_ns > 0;
        {
            std::lock_guard<std::mutex> hold(thread_lock);
            if (stop_requested) return;
        }
        const int64_t now_ns = monotonic_ns();
        if (now_ns - due_ns > dispatcher_catch_up_limit_ns) {
            // The process was stopped or starved for seconds: a burst of every missed
            // interrupt would play that stretch of music at once. Go on from now.
            pit_counter0_restart(now_ns);
            ++restart_count;
            continue;
        }
        if (!pit_counter0_period_end(due_ns)) continue; // counter 0 was stopped meanwhile
        // A masked IRQ0 leaves its periods to the controller, which holds one request.
        if (!pic_irq0_masked() && held_delay_merge.merges(due_ns)) {
            ++merged_count;
            continue;
        }
        held_output_begin(due_ns);
        if (!take_ahead || !pic_raise_irq0_ahead(due_ns)) {
            if (take_ahead) sleep_until(due_ns); // it would wait: raised at its time instead
            // A control word meanwhile (a player starting its song while IRQ0 was masked)
            // cut the period before it ended: no request of the old count comes.
            if (!take_ahead || !pit_counter0_cut_before(due_ns)) pic_raise_irq(0, due_ns);
        }
        if (held_output_end()) {
            // Sent as an interrupt would send it: never in the middle of what the foreground
            // writes while it holds interrupts off.
            cpu_run_as_interrupt(send_held_output);
        }
        if (OutputHook hook = output_hook.load()) {
            int64_t out_ns = 0;
            if (held_output_first_out(&out_ns)) hook(out_ns - due_ns);
        }
        if (const int ms = stall_ms.exchange(0))
            sleep_until(monotonic_ns() + int64_t{ms} * 1'000'000);
    }
}

} // namespace

void dispatcher_start() {
    if (worker_running) return;
    // A new start is a machine at power-on: its time and its counts begin again.
    virtual_now_ns = 0;
    restart_count = 0;
    merged_count = 0;
    stall_ms = 0;
    if (clock_is_virtual()) return;
    {
        std::lock_guard<std::mutex> hold(thread_lock);
        stop_requested = false;
    }
    // The thread takes no asynchronous signal: the console's handlers for those run in the
    // foreground. A fault of its own (in the tick handler or a sink) goes to the crash
    // handler, which restores the terminal; blocked, it would kill the process without.
    sigset_t async{};
    sigset_t old{};
    sigfillset(&async);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&async, sig);
    pthread_sigmask(SIG_SETMASK, &async, &old);
    worker = std::thread(run);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    worker_handle = worker.native_handle();
    // Set here rather than by the thread, so that whoever started it knows at once.
    worker_realtime = apply_scheduling(worker_handle, scheduling_for_this_process());
    worker_running = true;
}

void dispatcher_stop() {
    if (!worker_running) return;
    // The thread may be waiting to run a routine until the foreground enables interrupts:
    // joining it with interrupts off, or from a routine, would wait for ever.
    if (!interrupts_enabled()) {
        std::fputs("dispatcher_stop called with interrupts off\n", stderr);
        std::abort();
    }
    {
        std::lock_guard<std::mutex> hold(thread_lock);
        stop_requested = true;
    }
    timer_changed.notify_all();
    worker.join();
    worker_running = false;
    worker_realtime = false;
}

bool dispatcher_thread_running() {
    return worker_running;
}

bool dispatcher_realtime() {
    return worker_realtime;
}

namespace {

// Virtual clock: moves the clock on to the end of counter 0's current period, ends that
// period and raises IRQ0 there. False when counter 0 does not count: there is no deadline
// to move to, and the request is raised at the time it is now.
bool raise_next_virtual() {
    int64_t due_ns = virtual_now_ns;
    const bool counting = pit_counter0_next_end(&due_ns);
    if (counting) {
        const int64_t now_ns = virtual_now_ns;
        if (due_ns > now_ns) {
            // The clock keeps microseconds; carry the rest of the 0.4 us periods.
            clock_advance_us(static_cast<uint64_t>(due_ns / 1000 - now_ns / 1000));
            virtual_now_ns = due_ns;
        }
        pit_counter0_period_end(due_ns);
    }
    pic_raise_irq(0, due_ns);
    return counting;
}

// Virtual clock: moves the clock on to end_ns (where a wait ends, or where counter 0's
// skipped periods ended).
void move_virtual_clock_to(int64_t end_ns) {
    const int64_t now_ns = virtual_now_ns;
    if (end_ns > now_ns) {
        // The clock keeps microseconds; carry the rest of the 0.4 us periods.
        clock_advance_us(static_cast<uint64_t>(end_ns / 1000 - now_ns / 1000));
        virtual_now_ns = end_ns;
    }
}

// delay() on the free-running clock: time moves on by us, and every counter-0 period that
// ends meanwhile raises IRQ0, as on the real clock. A foreground that holds interrupts off
// leaves one request waiting, the others merged into it.
void wait_free(uint64_t us) {
    const int64_t until_ns = virtual_now_ns + static_cast<int64_t>(us) * 1000;
    int64_t due_ns = 0;
    while (pit_counter0_next_end(&due_ns) && due_ns <= until_ns)
        raise_next_virtual();
    move_virtual_clock_to(until_ns);
}

} // namespace

int dispatcher_run_interrupts(int n) {
    const uint64_t before = taken_count;
    for (int i = 0; i < n; ++i)
        raise_next_virtual();
    return static_cast<int>(taken_count - before);
}

void dispatcher_set_free_running(bool on) {
    clock_set_virtual_wait(on ? wait_free : nullptr);
}

int64_t dispatcher_run_free(bool (*done)(void* context), void* context, int64_t max_interrupts) {
    int64_t raised = 0;
    int64_t due_ns = 0;
    while (raised < max_interrupts && !(done != nullptr && done(context)) &&
           pit_counter0_next_end(&due_ns)) {
        raise_next_virtual();
        ++raised;
    }
    return raised;
}

int64_t dispatcher_skip_periods(int64_t n) {
    if (!clock_is_virtual()) return 0;
    int64_t end_ns = 0;
    const int64_t skipped = pit_counter0_skip_periods(n, &end_ns);
    if (skipped > 0) move_virtual_clock_to(end_ns);
    return skipped;
}

int64_t dispatcher_skip_periods_written(int64_t n, uint64_t clocks, uint32_t running,
                                        uint32_t waiting) {
    if (!clock_is_virtual()) return 0;
    int64_t end_ns = 0;
    const int64_t skipped = pit_counter0_skip_written(n, clocks, running, waiting, &end_ns);
    if (skipped > 0) move_virtual_clock_to(end_ns);
    return skipped;
}

int64_t dispatcher_now_ns() {
    if (cpu_in_interrupt()) return service_due_ns;
    return dispatcher_clock_ns();
}

int64_t dispatcher_clock_ns() {
    if (clock_is_virtual()) return virtual_now_ns;
    return monotonic_ns();
}

void dispatcher_timer_changed() {
    { std::lock_guard<std::mutex> hold(thread_lock); }
    timer_changed.notify_all();
}

void dispatcher_flush() {
    held_output_flush();
}

void dispatcher_interrupt_withdrawn() {
    // Inside a routine the change is the interrupt's own doing: what it sends stands.
    if (!cpu_in_interrupt()) held_output_cancel(dispatcher_clock_ns());
}

void dispatcher_interrupt_taken(int64_t due_ns) {
    service_due_ns = due_ns;
    ++taken_count;
    if (LatenessHook hook = lateness_hook.load()) {
        const int64_t now_ns = clock_is_virtual() ? virtual_now_ns.load() : monotonic_ns();
        hook(now_ns - due_ns);
    }
}

void dispatcher_set_lateness_hook(LatenessHook hook) {
    lateness_hook = hook;
}

void dispatcher_set_output_hook(OutputHook hook) {
    output_hook = hook;
}

void dispatcher_set_lead_ns(int64_t ns) {
    lead_ns = ns < 0 ? 0 : ns;
}

int64_t dispatcher_lead() {
    return lead_ns;
}

int64_t dispatcher_thread_cpu_ns() {
    if (!worker_running) return 0;
    clockid_t id{};
    if (pthread_getcpuclockid(worker_handle, &id) != 0) return 0;
    return clock_ns(id);
}

uint64_t dispatcher_restarts() {
    return restart_count;
}

uint64_t dispatcher_merged_while_held_off() {
    return merged_count;
}

void dispatcher_stall_once(int ms) {
    stall_ms = ms;
}

void dispatcher_reset() {
    dispatcher_stop();
    dispatcher_set_free_running(false);
    lateness_hook = nullptr;
    output_hook = nullptr;
    lead_ns = dispatcher_default_lead_ns;
    virtual_now_ns = 0;
    taken_count = 0;
    restart_count = 0;
    merged_count = 0;
    stall_ms = 0;
}

bool dispatcher_make_thread_realtime() {
    set_least_timer_slack();
    return apply_scheduling(pthread_self(), scheduling_for_this_process());
}

} // namespace platform
