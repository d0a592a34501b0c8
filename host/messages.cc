#include "messages.h"

#include "loader/layout.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vorlan {
namespace {

// The kernel's sizes may outgrow the headers this was built with.  Asked
// once: they are Linux's, the same for every worker.
const seccomp_notif_sizes &kernel_sizes() {
  static const seccomp_notif_sizes sizes = [] {
    seccomp_notif_sizes asked{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &asked) != 0) {
      asked.seccomp_notif = sizeof(seccomp_notif);
      asked.seccomp_notif_resp = sizeof(seccomp_notif_resp);
    }
    return asked;
  }();
  return sizes;
}

}  // namespace

MessageQueue::MessageQueue(int listener)
    : fd_(listener), buffer_(std::max<std::size_t>(kernel_sizes().seccomp_notif, sizeof(seccomp_notif))) {}

// A message left unanswered would fail with the listener's close.
MessageQueue::~MessageQueue() {
  release();
  if (fd_ >= 0) close(fd_);
}

std::optional<Message> MessageQueue::receive() {
  std::fill(buffer_.begin(), buffer_.end(), 0);  // the kernel insists
  if (ioctl(fd_, SECCOMP_IOCTL_NOTIF_RECV, buffer_.data()) != 0) return std::nullopt;
  seccomp_notif notification;
  std::memcpy(&notification, buffer_.data(), sizeof notification);
  // The filter sends only the notify gate's call, an x86_64 one; anything
  // else is no message.  Its words are the low halves: the gate zero-extends
  // them, and code that jumps past that can say no more than a word.
  if (notification.data.arch != AUDIT_ARCH_X86_64 || notification.data.nr != VORLAN_NOTIFY_NR) {
    send({notification.id, 0});
    return std::nullopt;
  }
  Message message;
  message.id = notification.id;
  message.linux_pid = static_cast<pid_t>(notification.pid);
  for (std::size_t i = 0; i < message.words.size(); i++)
    message.words[i] = static_cast<std::uint32_t>(notification.data.args[i]);
  return message;
}

void MessageQueue::answer(std::uint64_t id, std::uint32_t word) {
  release();
  send({id, word});
}

void MessageQueue::answer_after_poll(std::uint64_t id, std::uint32_t word) {
  release();
  held_ = Answer{id, word};
}

void MessageQueue::release() {
  if (!held_) return;
  send(*held_);
  held_.reset();
}

// A sender that cannot take its answer has died; its death is reaped as such.
void MessageQueue::send(const Answer &answer) const {
  seccomp_notif_resp response{};
  response.id = answer.id;
  // The i386 caller sees the low 32 bits in eax; a negative value in -4095..-1
  // would be taken for an errno, so the word travels as its unsigned value.
  response.val = static_cast<std::int64_t>(answer.word);
  ioctl(fd_, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

}  // namespace vorlan
