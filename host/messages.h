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
  // Lets the sender of ID go on with WORD as the answer (after the answer
  // held, if any).
  void answer(std::uint64_t id, std::uint32_t word);
  // The same, one step late: the answer goes out at the next answer or
  // release().  Linux's poll of the queue walks it until it has seen a
  // message received and unanswered, so a queue of unreceived messages only
  // is walked whole at every poll, while one answer held until after the
  // poll ends the walk at the head.
  void answer_after_poll(std::uint64_t id, std::uint32_t word);
  // Sends the answer held, if any: before each piece of work, so that an
  // answer never waits for more than the next poll.
  void release();
  bool holding() const { return held_.has_value(); }

 private:
  struct Answer {
    std::uint64_t id;
    std::uint32_t word;
  };
  void send(const Answer &answer) const;

  int fd_;
  std::optional<Answer> held_;
  std::vector<unsigned char> buffer_;  // as large as the kernel's seccomp_notif
};

}  // namespace vorlan
