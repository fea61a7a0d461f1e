// A small worker pool for the SURF stages.
//
// One process-wide set of std::threads (one fewer than the CPUs the process
// may run on when it starts them, on first use) runs the tasks of
// parallelFor and parallelStages calls. The calling thread always works on
// its own call too, so a call never waits for a free worker and nested or
// concurrent calls from several threads cannot deadlock.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

namespace waymark::surf {

// Number of threads an extraction may use for the requested count: 0 means
// all CPUs the process may run on (its affinity mask, read once); the result
// is in [1, that count].
int resolveThreadCount(int requested);

// Runs task(i) once for every i in [0, taskCount), on up to `threads` threads
// (including the caller), and returns when all have finished. Tasks are
// claimed in index order; which thread runs a task is not fixed, so tasks must
// write to disjoint outputs. The first exception thrown by a task is rethrown
// here after every task has finished or been skipped.
//
// A task may wait (with waitForCount) for tasks with lower indices: those
// were claimed before it, so they are already running on other threads and
// the wait cannot deadlock. This lets one call run several dependent stages.
void parallelFor(int taskCount, int threads, const std::function<void(int)>& task);

// Runs task(i) once for every i in [0, shareEnds.back()), in stages split
// into `shares` shares each: share j of stage s holds the tasks from the end
// of the share before it (0 for the very first) to shareEnds[s * shares + j].
// Up to `shares` threads (including the caller) run them. Each thread that
// joins owns one share slot: in every stage it runs its own share in order,
// then helps with what is left of the other shares (in their order), and it
// moves on to the next stage only once every task of this one is claimed.
// So a task may wait (waitForCount) for tasks of earlier stages, which are
// all claimed, but not for tasks of its own stage.
//
// Where the stages split the same data the same way (share j of every stage
// works on the same rows of an image, say), each thread goes on with the
// part it produced itself: on machines whose cores do not all share a cache,
// that data then stays in its core's cache instead of moving between cores.
//
// How a thread done with its own share helps with the others:
// - kAlways: with whatever is left of them, a task at a time;
// - kWhenBehind: only with a share whose owner has not come to it yet (it
//   is behind, or never joined), of which more than a quarter is left, or
//   whose owner has claimed no task for a while (it was preempted, say);
//   else it waits for the owner to finish. Helping moves the share's data
//   to the helper's core and back to the owner's in the next call, which
//   costs more than a short wait where the shares are balanced.
// Throws std::invalid_argument if shareEnds is not a whole number of stages
// or decreases.
enum class Helping { kAlways, kWhenBehind };
void parallelStages(const std::vector<int>& shareEnds, int shares, Helping helping,
                    const std::function<void(int)>& task);
void parallelStages(const std::vector<int>& shareEnds, int shares,
                    const std::function<void(int)>& task);  // kAlways

// Returns once `count` has reached `target` (polling, then yielding).
void waitForCount(const std::atomic<int>& count, int target);

}  // namespace waymark::surf
