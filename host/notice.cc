/*
 * Turns a message's raw words into the notice that its first word selects.
 */
#include "notice.h"

#include "loader/layout.h"

namespace vorlan {
namespace {

CallNotice decode_call(const Message &message) {
  CallNotice call;
  call.frame_words = message.words[message_kind] / VORLAN_NOTIFY_WORDS_READ;
  call.context = message.words[call_context];
  call.service = message.words[call_service];
  // All three are copied whatever the count; frame_words tells how many hold arguments.
  for (std::size_t i = 0; i < call.args.size(); i++) call.args[i] = message.words[call_args + i];
  return call;
}

}  // namespace

Notice decode(const Message &message) {
  const std::uint32_t kind = message.words[message_kind];
  // A call's first word is its kind plus a multiple of VORLAN_NOTIFY_WORDS_READ that carries the
  // frame count, so it is matched by remainder; the other kinds compare whole.
  if (kind % VORLAN_NOTIFY_WORDS_READ == VORLAN_NOTIFY_CALL) return decode_call(message);
  if (kind == VORLAN_NOTIFY_FAILED) return LoadFailedNotice{message.words[failed_step], message.words[failed_errno]};
  if (kind == VORLAN_NOTIFY_CONSOLE_FAILED) return ConsoleFailedNotice{static_cast<int>(message.words[console_errno]), message.words[console_bytes_out]};
  if (kind == VORLAN_NOTIFY_READY) return ReadyNotice{message.words[ready_entry]};
  // Whatever matched nothing above is taken as a signal number.
  return TrapNotice{static_cast<int>(kind), message.words[fault_info], message.words[fault_context]};
}

}  // namespace vorlan
