// Waiting in tests on what another thread shows, not on a pause.
#pragma once

#include <chrono>
#include <thread>

namespace platform {

// Whether pred comes to hold within a bound that only a hang reaches: the other thread's
// progress is watched, not guessed at with a pause.
template <class pred>
bool eventually(pred done) {
  using namespace std::chrono_literals;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return done();
}

}  // namespace platform
