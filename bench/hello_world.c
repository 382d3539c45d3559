/* The baseline of vdeck_start_bench: a process that prints one line. */
#include <stdio.h>

int main(void) {
    puts("{\"hello\":\"world\"}");
    return 0;
}
