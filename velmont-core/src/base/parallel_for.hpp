#pragma once
// Work over many independent items (files to summarise, targets to look at)
// spread over the machine's cores.

#include <cstddef>
#include <functional>

namespace velmont_core::parallel {

// Calls `work(i)` once for every i in [0, count), from up to as many
// threads as the machine has cores (the calling thread among them), and
// returns when every call has returned. Calls for different i run at the
// same time, so `work` must only write what belongs to its own i. An
// exception from a call is rethrown here, on the calling thread, once all
// threads have stopped; the calls not started by then are not made.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work);

// As for_each_index, but `work(begin, end)` is called for consecutive runs
// of at most `run` indexes that together cover [0, count) once, so that a
// call can keep what it learns for the rest of its run.
void for_each_run(std::size_t count, std::size_t run, const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace velmont_core::parallel
