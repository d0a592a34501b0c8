// The loader every user process runs first (host/loader/), ready to exec.
#pragma once

namespace vorlan {

// A sealed in-memory file holding the loader image, made on first use and
// kept for the host's lifetime; execveat(fd, "", ..., AT_EMPTY_PATH) runs it.
// Throws std::runtime_error when it cannot be made.
int loader_fd();

}  // namespace vorlan
