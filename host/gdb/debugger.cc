#include "gdb/debugger.h"

#include "gdb/stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vorlan::gdb {
namespace {

using Clock = std::chrono::steady_clock;

// A running process's stops are looked for this often (ptrace stops wake no
// descriptor): at once in the first moments after it goes on (a step takes
// microseconds), then every millisecond, then less often as it runs on.
constexpr int quick_look_ms = 1, slow_look_ms = 10;
constexpr auto spin_for = std::chrono::milliseconds(2), quick_looks_for = std::chrono::milliseconds(200);
constexpr auto linger = std::chrono::seconds(2);

int listening_socket(int port, int &bound_port, std::string &error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  bound_port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<Debugger> Debugger::listen(int port, int pid, std::string &error) {
  if (port < 0 || port > 65535) {
    error = "--gdb: no such port: " + std::to_string(port);
    return nullptr;
  }
  if (pid < 1) {
    error = "--gdb-pid: no such process: " + std::to_string(pid);
    return nullptr;
  }
  int bound_port = 0;
  const int listener = listening_socket(port, bound_port, error);
  if (listener < 0) {
    error = "--gdb: " + error;
    return nullptr;
  }
  const int wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup < 0) {
    error = std::string("--gdb: eventfd: ") + std::strerror(errno);
    close(listener);
    return nullptr;
  }
  return std::unique_ptr<Debugger>(new Debugger(listener, wakeup, bound_port, pid));
}

Debugger::Debugger(int listener, int wakeup, int port, int pid)
    : listener_(listener), wakeup_(wakeup), port_(port), pid_(pid) {
  thread_ = std::thread([this] {
    // Signals to the host are for the caller's thread, as in the workers.
    sigset_t blocked;
    sigfillset(&blocked);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    loop();
  });
}

Debugger::~Debugger() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake();
  thread_.join();
  close(listener_);
  close(wakeup_);
}

bool Debugger::awaits(int pid) {
  std::lock_guard lock(mutex_);
  return !taken_once_ && (pid == 0 || pid == pid_);
}

bool Debugger::take(int pid, pid_t linux_pid, std::uint32_t entry) {
  std::unique_lock lock(mutex_);
  if (pid != pid_ || taken_once_) return false;
  taken_once_ = true;
  Take request{linux_pid, entry};
  take_ = &request;
  wake();
  taken_.wait(lock, [&] { return request.done; });
  return true;
}

void Debugger::stopped(pid_t linux_pid, int status) {
  std::lock_guard lock(mutex_);
  if (linux_pid != linux_pid_ || !WIFSTOPPED(status)) return;
  stops_.push_back(status >> 8);
  wake();
}

void Debugger::ended(int pid, const ProcessTable::Ending &ending) {
  std::lock_guard lock(mutex_);
  if (pid != pid_ || linux_pid_ == 0) return;
  ending_ = ending;
  wake();
}

void Debugger::wake() const {
  const std::uint64_t one = 1;
  if (write(wakeup_, &one, sizeof one) < 0 && errno != EAGAIN)
    std::fprintf(stderr, "vorlan: gdb: eventfd: %s\n", std::strerror(errno));
}

void Debugger::loop() {
  Stub stub(pid_, port_);
  Clock::time_point running_since{};  // the epoch while it is stopped
  for (;;) {
    pollfd fds[3] = {{wakeup_, POLLIN, 0}, {stub.accepting() ? listener_ : -1, POLLIN, 0},
                     {stub.connection_fd(), POLLIN, 0}};
    if (!stub.running())
      running_since = {};
    else if (running_since == Clock::time_point{})
      running_since = Clock::now();
    const auto ran = Clock::now() - running_since;
    const int timeout = !stub.running()            ? -1
                        : ran < spin_for           ? 0
                        : ran < quick_looks_for    ? quick_look_ms
                                                   : slow_look_ms;
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "vorlan: gdb: poll: %s\n", std::strerror(errno));
      break;
    }
    std::uint64_t count;
    if (read(wakeup_, &count, sizeof count) < 0 && errno != EAGAIN) break;
    Told told;
    const bool going_on = take_what_workers_told(stub, told);
    for (int code : told.stops) stub.on_stop(code);
    stub.look_for_stop();
    if (told.ending) stub.ended(*told.ending);
    if (!going_on) break;
    if (fds[2].fd >= 0 && fds[2].revents != 0) stub.on_input();
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) accept_gdb(stub);
  }
  linger_for_gdb(stub);
}

// Seizes the process a worker hands over (the worker waits meanwhile), and
// takes the stops and the end that workers saw; false when the run is over.
// An end told just before the run is over is taken all the same: gdb hears
// it even when the run ends faster than this thread wakes twice.
bool Debugger::take_what_workers_told(Stub &stub, Told &told) {
  std::lock_guard lock(mutex_);
  if (!quit_ && take_ != nullptr) {
    std::string error;
    if (std::optional<Tracee> tracee = Tracee::seize(take_->linux_pid, error)) {
      linux_pid_ = take_->linux_pid;
      stub.take(std::move(*tracee), take_->entry);
    } else {
      std::fprintf(stderr, "vorlan: gdb: cannot debug process %d: %s\n", pid_, error.c_str());
    }
    take_->done = true;
    take_ = nullptr;
    taken_.notify_all();
  }
  told.stops.swap(stops_);
  told.ending.swap(ending_);
  return !quit_;
}

void Debugger::accept_gdb(Stub &stub) {
  const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  // Each packet waits for its answer: no delaying small writes.
  const int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  stub.connect(connection);
}

// The run is over: gdb, told of the end, closes the connection itself.
void Debugger::linger_for_gdb(Stub &stub) {
  const auto deadline = Clock::now() + linger;
  while (stub.connection_fd() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd{stub.connection_fd(), POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) break;
    stub.on_input();
  }
  stub.disconnect();
}

}  // namespace vorlan::gdb
