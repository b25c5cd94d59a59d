// SPDX-License-Identifier: MIT
// One board for every process of a run. The runner creates the file "board" in the run's
// directory; every simulated process maps it (shared) at its first block mapping or device open.
//
// The board's models live in one process, the holder: the run's first process to attach. Its own
// accesses go to its models as in a process of its own (the fast path unchanged but for one test of
// a pointer). Every other process is a client: each of its accesses is a request in the file,
// served by the holder's server thread on the holder's models under their bus lock, so accesses of
// several processes interleave one register access at a time. The virtual clock's cells are in the
// file, so every process reads and moves one clock. A forked child of any process is a client.
//
// When the holder ends while the run goes on (it is not the runner's PROGRAM), it forks a keeper
// first: a copy of it that holds the board (models, bus log, value change dump, state) and serves
// the clients until the runner, PROGRAM gone, says the run is over; the keeper then writes the
// run's outputs and exits, and the runner waits for that.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "sorvel_sim/clock_cells.hpp"

namespace sorvel_sim {

struct SharedBoard {
    static constexpr std::uint32_t kMagic = 0x736f7276;  // set by the runner
    std::atomic<std::uint32_t> magic;
    std::atomic<std::int32_t> runner;      // the runner's process
    std::atomic<std::int32_t> program;     // PROGRAM, the runner's child
    std::atomic<std::uint32_t> run_over;   // set by the runner once PROGRAM has ended (futex word)
    std::atomic<std::uint32_t> clock_set;  // the first process to attach put its clock here
    ClockCells clock;
    std::atomic<std::uint32_t> mutex;    // one request at a time, and changes of holder (futex)
    std::atomic<std::int32_t> holder;    // the process whose models are the board; 0: none yet
    std::atomic<std::int32_t> keeper;    // the holder's keeper while it runs (see above); 0: none
    std::atomic<std::uint32_t> request;  // sequence number of the request posted (futex word)
    std::atomic<std::uint32_t> reply;    // sequence number of the request answered (futex word)
    // The request (written before `request` moves, under `mutex`) and its answer.
    std::uint32_t op;
    std::uint32_t block;
    std::uint32_t word;
    std::uint32_t value;
    std::uint32_t origin;
    std::int32_t pid;
    std::uint64_t deadline;
    std::uint32_t result;
    std::uint32_t hung;
};

/// The file's name in the run's directory.
inline std::string shared_board_path(const std::string& session) { return session + "/board"; }

/// The preload's side: attaches this process to the run's board (at its first block mapping or
/// device open). True if this process holds the board; false if another process serves it (or
/// the file cannot be used: then the process has a board of its own, true as well).
bool attach_shared_board(const std::string& session);
/// Whether this process's accesses go to another process's board.
[[nodiscard]] bool shared_board_client() noexcept;
/// The holder ends (exit handlers, a fatal signal): if clients may come (the holder is not
/// PROGRAM), forks the keeper, which runs `adopt` (the outputs become its own), serves the board
/// until the run is over, runs `finish` (it writes the outputs) and exits with status 0. True in
/// the holder then, which ends without writing the outputs; false if it writes them itself.
bool hand_board_on(void (*adopt)(), void (*finish)());
/// In a forked child (atfork): it is a client of the board its parent used.
void shared_board_forked_child() noexcept;
/// True in the child of the fork that makes the keeper (its atfork handlers leave it as it is).
[[nodiscard]] bool shared_board_forking_keeper() noexcept;

}  // namespace sorvel_sim
