// x9tr run: the whole machine on the wall clock, its COM ports as
// pseudo-terminals and its network adapter as a TAP interface, so that real
// programs use the handset, until SIGINT or SIGTERM ends the run cleanly.
#pragma once

#include <iosfwd>
#include <string>

namespace x9tr {

struct RunOptions {
    std::string Profile;      // a handset profile file; empty: the default handset
    std::string RegistryFile; // empty: none
    bool Save = false;
    std::string LinkDir;      // where the COMn links go; empty: a new folder under /tmp
    std::string Tap = "x9tr%d";
    std::string PeerTap;      // empty: the handset's built-in responder
    std::string PcapFile;
};

// Exit status: 0 after a clean end; 1 when the verifier spoke during the
// run; 2 when the run could not start (one line on Err says why).
int RunMachine(const RunOptions& options, std::ostream& out, std::ostream& err);

} // namespace x9tr
