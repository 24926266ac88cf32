/*
 * Turns an exception leaving a thread's body into a log line and a false result; std::bad_alloc is
 * caught before its base std::exception to keep its own message.
 */
#include "platform/thread.h"

#include <exception>
#include <new>

#include "platform/log.h"

namespace platform {

bool threadentry(const char* name, const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::bad_alloc&) {
    logprintf("%s: out of memory; the thread ends\n", name);
  } catch (const std::exception& e) {
    logprintf("%s: %s; the thread ends\n", name, e.what());
  } catch (...) {
    logprintf("%s: an unknown exception; the thread ends\n", name);
  }
  return false;
}

}  // namespace platform
