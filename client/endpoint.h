// Where a client finds the service's socket: as the service finds it, so that both agree
// without a setting of their own.
#pragma once

#include <optional>
#include <string>

namespace client::endpoint {

// The settings file could not be read whole: its path, the line (0 when none) and the reason.
struct settingsproblem {
  std::string file;
  int line = 0;
  std::string what;
};

// $NUVREL_RUNDIR/NVS, else the "RuntimeDirectory" setting's NVS, else /run/nuvrel/NVS. The
// settings file is the service's, and one it cannot read whole keeps it from starting; but a
// service started before the file broke still answers, and a user may not be able to mend the
// file: so the client goes on with what was read before the problem (else the default), and
// *problem (when given) says what was wrong, for the client to tell its user.
std::string locate(std::optional<settingsproblem>* problem = nullptr);

}  // namespace client::endpoint
