// Where the host keeps the descriptors it holds for itself.
#pragma once

#include <vector>

namespace vorlan {

// Moves FD, a descriptor of the host's own that no user process takes, above
// the low ones that each new child copies from its worker's table (see
// Launcher): to 256 or higher, where the open-file limit allows; otherwise
// it stays where it is.  Answers the descriptor to use from now on (FD on
// failure, or when it is negative or high already).
int clear_of_children(int fd);

// Grows this thread's file table to hold a descriptor at NUMBER, by a copy
// of the open FD put there and closed again: best done once, before another
// thread or a child shares the table, as a shared table waits for an RCU
// grace period to grow (milliseconds on a busy machine).
void grow_table_to(int fd, int number);

// The same for the host's own descriptors, above the low ones, from one
// opened for the purpose.
void make_room_for_own();

// A copy of FD at 256 or higher, where the open-file limit allows, FD left
// open (for the caller to close with others: see close_all); -1 when none
// was made (FD is negative or high already, or Linux made none).
int copy_clear_of_children(int fd);

// Moves FD to FLOOR or higher, where the open-file limit allows, closing
// the original; answers the descriptor to use from now on (FD on failure,
// or when it is negative or high enough already).
int moved_up(int fd, int floor);

// Closes FDS, open descriptors of the host's own: one call for each run of
// consecutive numbers among them (a close costs some 2.5 us here, and a
// team's doorbells lie side by side).
void close_all(std::vector<int> fds);

}  // namespace vorlan
