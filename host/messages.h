// Mechanism: the messages that user processes send their worker thread
// through the loader's notify gate, as seccomp user notifications.  The
// process stays blocked in its message until the thread answers it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorlan {

struct Message {
  std::uint64_t id = 0;  // names it for the answer
  pid_t linux_pid = 0;   // the sender
  std::array<std::uint32_t, 6> words{};  // ebx, ecx, edx, esi, edi, ebp
};

class MessageQueue {
 public:
  // LISTENER is the thread's seccomp listener, which this takes over.
  explicit MessageQueue(int listener);
  ~MessageQueue();
  MessageQueue(const MessageQueue &) = delete;
  MessageQueue &operator=(const MessageQueue &) = delete;

  int fd() const { return fd_; }
  // The next message; nothing when none is waiting (its sender may have
  // been killed since the queue said it had one).  Call it only once the
  // queue's fd is readable: it would block otherwise.
  std::optional<Message> receive();
  // Lets the sender of ID go on with WORD as the answer; false when it is
  // gone.
  bool answer(std::uint64_t id, std::uint32_t word);

 private:
  int fd_;
  std::vector<unsigned char> buffer_;  // as large as the kernel's seccomp_notif
};

}  // namespace vorlan
