#pragma once
// What the allocator does with memory the program has freed, set once at
// start for the whole process.
//
// Each command builds and drops whole plans, item lists and replies, and
// the next one needs the same memory again: freed memory goes back to the
// system only after a second without use, not after every command (which
// cost hundreds of page faults a projection round). A thread that ends (a
// look at the library, a post's work on disk) gives back at once what it
// freed: no thread would use it after a second, and a thread that takes its
// pages over may never come.

namespace velmont_deck {

void keep_freed_memory();

}  // namespace velmont_deck
