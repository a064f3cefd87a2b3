#include "stoppable_pieces.hpp"

#include "../failure.hpp"
#include "worker_pool_after_fork.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace velk {

void run_pieces(std::uint64_t total, std::uint64_t piece_size, bool to_pool,
                const StopCheck& should_stop, PieceFunction piece) {
    if (!to_pool || !pool_usable()) {
        for (std::uint64_t first = 0; first < total; first += piece_size) {
            if (first > 0 && should_stop && should_stop()) {
                throw BatchStopped();
            }
            piece(first, std::min(piece_size, total - first));
        }
        return;
    }
    note_pool_used();
    // The parts that oneTBB hands out may be far longer than a piece (it splits no further than
    // its threads need), so each goes piece by piece: the calling thread asks should_stop before
    // each piece it runs, and every thread leaves its part once one has said stop.
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stopped{false};
    // oneTBB's one process-wide arena; it carries an exception thrown by a worker back here.
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, total, piece_size),
        [&](const tbb::blocked_range<std::uint64_t>& part) {
            for (std::uint64_t first = part.begin(); first < part.end(); first += piece_size) {
                if (stopped.load(std::memory_order_relaxed)) {
                    return;
                }
                if (should_stop && std::this_thread::get_id() == caller && should_stop()) {
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                piece(first, std::min(piece_size, part.end() - first));
            }
        });
    // parallel_for returns once no thread works on the range any more.
    if (stopped.load(std::memory_order_relaxed)) {
        throw BatchStopped();
    }
}

} // namespace velk
