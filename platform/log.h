// The service's one log function and its start-up.
//
// Sinks, chosen once by loginit from the settings key and served in this order:
//   1 debugger output  -> syslog, debug priority     ("log to debug")
//   2 log file         -> appended, flushed per line ("log to file" + "logfile"); made
//                         readable by the service's account only (0600), since it holds
//                         callers' paths and search texts
//   4 standard output  -> the message unchanged      ("log to console")
//   8 message box      -> syslog, notice priority    ("log to msg")
// Only the file line carries the prefix "[pid.tid] Y-M-D HH:MM:SS.mmmm ".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Sink bits of logflags.
enum : uint32_t {
  logdebug = 1,
  logfile = 2,
  logconsole = 4,
  logmsgbox = 8,
};

// Reads the log settings and opens the log file. Call once, before any other thread starts. A
// log file that was asked for and cannot be opened is said on standard error and in the log.
void loginit();
// printf-style; safe from any thread; a message longer than 4095 characters is cut there.
void logprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Closes the log file and clears every sink; nothing is logged after it. Teardown only.
void logclose();
uint32_t logflags();

// Outside text (a path, a pattern, a name from a volume) made safe for one log line: control
// characters (C0, DEL, C1), backslash and bytes that are not UTF-8 are written visibly, as \n,
// \t, \r, \\, \x1b, \u009b, so that no text can end a line or forge another one.
std::string logescape(std::string_view utf8);

// The "yes" test of the sink settings: the string value, with its terminator, fits in four
// UTF-16 units and reads yes in any ASCII case.
bool logisyes(const char* name);
// The file line prefix for the given moment, e.g. "[12.34] 2014-3-7 09:05:02.0007 ".
std::string logprefix(int pid, int tid, const struct tm& local, int milliseconds);
