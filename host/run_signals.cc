/*
 * Turns interrupting signals into numbers the calling thread can poll, and keeps ended children
 * waitable by holding SIGCHLD at its default, counted across overlapping runs.
 */
#include "run_signals.h"

#include "own_descriptors.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vorlan {
namespace {

constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

SignalCatcher::SignalCatcher(bool catching) {
  if (!catching) return;
  sigset_t set;
  sigemptyset(&set);
  for (int signal : interrupting_signals) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
  fd_ = clear_of_children(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // With fd_ negative the destructor returns early, so the mask is restored here.
  if (fd_ < 0) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

SignalCatcher::~SignalCatcher() {
  if (fd_ < 0) return;
  // Emptied before unblocking: a signal still pending would then be delivered, and by default end
  // the host.
  while (caught() != 0) {
  }
  close(fd_);
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

int SignalCatcher::caught() const {
  signalfd_siginfo info;
  if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

ChildSignalDefault::ChildSignalDefault() {
  std::lock_guard lock(mutex_);
  // Only the first of overlapping runs saves; a second would save the default set below and lose
  // the original.
  if (runs_++ > 0) return;
  sigaction(SIGCHLD, nullptr, &saved_);
  changed_ = saved_.sa_handler == SIG_IGN || (saved_.sa_flags & SA_NOCLDWAIT) != 0;
  if (!changed_) return;
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &plain, nullptr);
}

ChildSignalDefault::~ChildSignalDefault() {
  std::lock_guard lock(mutex_);
  if (--runs_ == 0 && changed_) sigaction(SIGCHLD, &saved_, nullptr);
}

}  // namespace vorlan
