// Long work cut into pieces, run on the worker pool or on the calling thread, that its caller can
// stop between pieces (a user pressed Ctrl-C): the one piece loop of batches of times, fields and
// evaluation matrices.
#pragma once

#include <cstdint>
#include <functional>

namespace velk {

// Asked between the pieces of long work, only ever on the thread that called it, whether the caller
// wants it stopped: true makes the work throw BatchStopped (failure.hpp), once no piece of it runs
// any more. Called about once per piece that the calling thread runs; an empty check never stops
// anything.
using StopCheck = std::function<bool()>;

// A borrowed callable piece(first, count): a pointer to it and a function that calls it, so that
// passing one takes no storage whatever the callable captures. The callable must outlive it.
class PieceFunction {
public:
    // Not explicit: callers pass a lambda where a PieceFunction is expected.
    template <class Piece>
    PieceFunction(const Piece& piece)
        : object_(&piece), call_([](const void* object, std::uint64_t first, std::uint64_t count) {
              (*static_cast<const Piece*>(object))(first, count);
          }) {}

    void operator()(std::uint64_t first, std::uint64_t count) const {
        call_(object_, first, count);
    }

private:
    const void* object_;
    void (*call_)(const void*, std::uint64_t, std::uint64_t);
};

// Runs piece(first, count) once for every element of [0, total), in pieces of at most `piece_size`
// elements. Where `to_pool` and the pool may be used here (worker_pool_after_fork.hpp) on oneTBB's
// worker pool, whose parts of the range (never split at piece_size or shorter) each go piece by
// piece; else on the calling thread, in order. The calling thread asks `should_stop` before each
// piece it runs (on its own thread, before every piece but the first); once it has said stop, no
// thread starts a piece any more, and run_pieces throws BatchStopped when no piece runs. A failure
// in a piece is rethrown on the calling thread.
void run_pieces(std::uint64_t total, std::uint64_t piece_size, bool to_pool,
                const StopCheck& should_stop, PieceFunction piece);

} // namespace velk
