/*
 * Keeps one loader process waiting to fork children on order, and drives it through a message
 * queue and direct writes to its memory. Its first message gives the address and size of its order
 * buffer. Each fork needs the zygote to be waiting on an unanswered message, whose id ready_
 * holds: the order is written, the image handed over if it changed, and that message answered. The
 * next message then carries the result and makes the zygote ready again.
 */
#include "zygote.h"

#include "loader/layout.h"
#include "loader_image.h"
#include "process_memory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace vorlan {
namespace {

constexpr char zygote_name[] = "vorlan-zygote";
constexpr char no_program[] = "0 0";  // entry 0, no segments

void put_word(std::vector<std::uint8_t> &bytes, std::uint32_t word) {
  const auto *p = reinterpret_cast<const std::uint8_t *>(&word);
  bytes.insert(bytes.end(), p, p + sizeof word);
}

void put_text(std::vector<std::uint8_t> &bytes, const std::string &text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
}

}  // namespace

std::unique_ptr<Zygote> Zygote::start(Launcher &launcher, int console_fd, bool direct_exit) {
  // It maps nothing: the loader itself stands at its fd 0 until the first
  // order's image replaces it.
  auto image = std::make_shared<const UniqueFd>(fcntl(loader_fd(), F_DUPFD_CLOEXEC, 3));
  if (image->get() < 0) return nullptr;
  LaunchResult launched =
      launcher.launch(std::move(image), no_program, {zygote_name}, console_fd, false, {.direct_exit = direct_exit,
                                                                                         .zygote = true});
  if (launched.linux_pid < 0) return nullptr;
  return std::unique_ptr<Zygote>(new Zygote(launcher, std::move(launched)));
}

Zygote::Zygote(Launcher &launcher, LaunchResult launched)
    : launcher_(launcher),
      linux_pid_(launched.linux_pid),
      pidfd_(std::move(launched.pidfd)),
      launch_slot_(launched.slot) {}

Zygote::~Zygote() {
  // Killed before the wait, which would otherwise block on a live process. The slot is given back
  // here only if no message has released it already.
  kill(linux_pid_, SIGKILL);
  siginfo_t info{};
  waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | __WALL);
  if (launch_slot_ >= 0) launcher_.finished(launch_slot_, true);
}

bool Zygote::take(const Message &message) {
  if (launch_slot_ >= 0) {  // it has exec'd
    launcher_.finished(launch_slot_, false);
    launch_slot_ = -1;
  }
  // A second message while one is still unanswered is refused, as ready_ holds a single id.
  if (message.words[0] != VORLAN_NOTIFY_ZYGOTE || ready_) return false;
  ready_ = message.id;
  last_ = static_cast<std::int32_t>(message.words[1]);
  order_address_ = message.words[2];
  order_size_ = message.words[3];
  return true;
}

bool Zygote::await(const Waits &waits) {
  for (;;) {
    pollfd fds[] = {{waits.messages.fd(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}, {waits.doorbell, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before the queue, so a death ends the wait even when a message is pending.
    if (fds[1].revents != 0) return false;  // it died
    if (fds[2].revents != 0 && waits.give_up()) return false;
    if (fds[0].revents == 0) continue;
    std::optional<Message> message = waits.messages.receive();
    if (!message) continue;
    if (message->linux_pid != linux_pid_) {
      waits.deferred.push_back(*message);
      continue;
    }
    return take(*message);
  }
}

Zygote::Forked Zygote::fork(const Waits &waits, const SharedFd &image, pid_t host_pid,
                            const std::string &load_plan, const std::vector<std::string> &words) {
  if (!ready_ && !await(waits)) return {Forked::Kind::failed};
  std::vector<std::uint8_t> order;
  put_word(order, static_cast<std::uint32_t>(host_pid));
  put_word(order, static_cast<std::uint32_t>(words.size()));
  put_text(order, load_plan);
  for (const std::string &word : words) put_text(order, word);
  // Tested before anything is sent, so an order that does not fit leaves the zygote ready for
  // another. With plan "0 0" and words "ls" and "-l" the order takes 4 + 4 + 4 + 3 + 3 = 18 bytes.
  if (order.size() > order_size_) return {Forked::Kind::unusable};
  if (order != order_) {
    // Zeros over the rest of a longer order before: a child sees its own.
    std::vector<std::uint8_t> bytes = order;
    // After a 40-byte order, an 18-byte one goes out with 22 zeros behind it.
    bytes.resize(std::max(order.size(), order_.size()));
    order_.clear();
    if (!ProcessMemory(linux_pid_).write(order_address_, bytes)) return {Forked::Kind::failed};
    order_ = std::move(order);
  }
  // The image stays at its fd 0 until another replaces it; held here, the
  // same descriptor cannot stand for another file meanwhile.
  if (image != image_) {
    image_.reset();
    if (!waits.messages.hand_fd(*ready_, image->get(), 0)) return {Forked::Kind::failed};
    image_ = image;
  }
  if (!waits.messages.answer(*ready_, VORLAN_ZYGOTE_FORK)) return {Forked::Kind::failed};
  // Cleared before the wait, as take() rejects a message while ready_ is set.
  ready_.reset();
  if (!await(waits)) return {Forked::Kind::failed};
  // A negative answer is a negated errno: -11 becomes refused with error 11.
  if (last_ < 0) return {Forked::Kind::refused, -1, -last_};
  return {Forked::Kind::forked, last_, 0};
}

}  // namespace vorlan
