/*
 * Sets two process-wide mimalloc options; the delay of 1000 is in milliseconds.
 */
#include "runtime/freed_memory.hpp"

#include <mimalloc.h>

namespace velmont_deck {

void keep_freed_memory() {
    mi_option_set(mi_option_decommit_delay, 1000);
    mi_option_enable(mi_option_abandoned_page_decommit);
}

}  // namespace velmont_deck
