// qova-call's calls through one plug-in process: one call, a file of calls, the health check
// and reflection's list of services. Each starts the plug-in, prints what it got and shuts the
// plug-in down, and gives the exit status.
#ifndef QOVA_TOOLS_QOVA_CALL_CALLS_H_
#define QOVA_TOOLS_QOVA_CALL_CALLS_H_

#include <fstream>
#include <istream>
#include <string>

#include "qova/host/launch_options.h"
#include "tools/qova_call/command_line.h"
#include "tools/qova_call/interruption.h"
#include "tools/qova_call/output.h"

namespace qova_call {

// What every mode works with.
struct Session {
  const CommandLine& cl;
  const qova::host::LaunchOptions& launch;
  Console& console;
  Interruption& interruption;
};

int RunOne(const Session& s);
// One call per line of `input`, all in one plug-in process, in order.
int RunCalls(const Session& s, std::istream& input);
int RunHealth(const Session& s);
int RunList(const Session& s);

// Opens --calls' FILE, which must be a readable file (not a directory); throws UsageError.
void OpenCallsFile(const std::string& path, std::ifstream* file);

}  // namespace qova_call

#endif  // QOVA_TOOLS_QOVA_CALL_CALLS_H_
