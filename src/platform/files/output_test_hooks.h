// For tests only: a SIGKILL in the instant an existing target is replaced.
#pragma once

namespace platform {

// Who is sent SIGKILL once a replacement's file has its temporary name and before it is
// renamed over the target: nobody, the writing process, or the writing process's group.
enum class Kill_while_placing { nobody, writer, writer_group };
void output_kill_while_placing(Kill_while_placing who);
// Off, the two steps run in the writing process itself, as where no helper can be made.
void output_place_by_helper(bool on);

} // namespace platform
