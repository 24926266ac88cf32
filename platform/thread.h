// The entry of every thread the service starts. An exception that leaves a thread's function
// would end the whole process (std::terminate) with no word of which thread or why; here it is
// logged with the thread's name and becomes that thread's failure, which its owner can act on.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace platform {

// The processors this process may run on (its affinity mask, which taskset, a cpuset or a
// container narrows), at least 1; the online processors when the mask cannot be read. Thread
// counts sized by it do not outnumber what can run at once.
unsigned processors();

// Runs fn. True when it returned; false, with a log line naming the thread and the reason, when
// an exception left it. Never throws.
bool threadentry(const char* name, const std::function<void()>& fn) noexcept;

// A thread whose body is threadentry(name, fn); failed (if given) runs on that thread after an
// escape, so that the owner learns of it (a waiter woken, a packet posted). Throws
// std::system_error as std::thread does when no thread can be made.
template <class F>
std::thread startthread(const char* name, F fn, std::function<void()> failed = {}) {
  return std::thread([name, fn = std::move(fn), failed = std::move(failed)]() mutable {
    if (!threadentry(name, std::ref(fn)) && failed) threadentry(name, failed);
  });
}

}  // namespace platform
