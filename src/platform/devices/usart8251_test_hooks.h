// For tests only: a transmitter that is slow to get ready, or never does. usart_init
// restores the chip's own behaviour.
#pragma once

namespace platform {

// TxRDY stays clear on the next `reads` status reads; -1: on every read from
// now on (a transmitter that never gets ready, which takes no byte either).
void usart_test_not_ready_for_reads(int reads);

} // namespace platform
