// One way to say how an operation ended: a code and, on failure, a message for the log and the
// user. Returned by value from the volume up to the procedure that maps it to an RPC result.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

enum class statuscode : int32_t {
  ok = 0,
  denied,       // the caller may not do this
  badargument,  // the request itself is malformed: a drive text, a pattern, a length
  badpattern,   // the pattern does not compile, or uses what the matcher cannot run
  nodrive,      // no such drive
  unreadable,   // the volume or its source could not be read, or is not what it claims
  norecord,     // no such file record on the volume
  notfile,      // the record is not a file with data (a folder, say)
  incomplete,   // done, but part of the data could not be read (the message says how much, why)
  encrypted,    // refused: the data is ciphertext, and raw bytes were not asked for
  toolarge,     // the pattern compiles to more than the matcher can hold
  unmatched,    // a match could not be completed (the matcher ran out of workspace)
  overbudget,   // stopped: the call spent the CPU time or the matcher's limits it may use
  nomemory,     // the system refused memory for this call
  cancelled,    // stopped on request
  clientgone,   // the caller's side failed or went away
  failed,       // anything else, said in the message
};

class status {
 public:
  status() = default;
  status(statuscode code, std::string message) : code_(code), message_(std::move(message)) {}

  static status fine() { return {}; }

  bool ok() const { return code_ == statuscode::ok; }
  statuscode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  statuscode code_ = statuscode::ok;
  std::string message_;
};

// A failure the system's errno value explains: "what: the errno's text". Where an errno comes up
// from platform/, the first engine-level caller words it with this.
inline status errnostatus(statuscode code, std::string what, int error) {
  return {code, std::move(what) + ": " + std::strerror(error)};
}
