// qova-call: a command-line host. Starts a model plug-in, makes one call, a list of calls or a
// load run through a supervised pool, prints the results and shuts the plug-in down.
//
// command_line.h reads the options (its Usage() is the whole interface), output.h writes
// standard output and standard error, interruption.h answers the signals, calls.h and load.h
// are the modes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "qova/host/launch_options.h"
#include "qova/logging/logger.h"
#include "qova/modelcall/grpc.h"
#include "qova/modelcall/library_logging.h"
#include "tools/qova_call/calls.h"
#include "tools/qova_call/command_line.h"
#include "tools/qova_call/interruption.h"
#include "tools/qova_call/load.h"
#include "tools/qova_call/output.h"

namespace qova_call {
namespace {

// How the plug-in is started and talked to, from the command line.
qova::host::LaunchOptions LaunchFrom(const CommandLine& cl, Console& console) {
  qova::host::LaunchOptions launch;
  launch.path = cl.plugin;
  launch.handshake = qova::modelcall::Handshake;
  launch.auto_mtls = cl.mtls;
  launch.limits = cl.limits;
  launch.sha256 = cl.sha256;
  launch.max_message_size = cl.max_message_size;
  launch.max_message_size_setting = "--max-message-size";
  if (cl.timeout) launch.call_timeout = *cl.timeout;  // load mode's calls through the pool
  const qova::logging::Level level = cl.verbosity >= 2   ? qova::logging::Level::Trace
                                     : cl.verbosity == 1 ? qova::logging::Level::Info
                                                         : qova::logging::Level::Warn;
  launch.logger = std::make_shared<qova::logging::Logger>(level, console.ErrOutput());
  if (cl.start_timeout) launch.start_timeout = *cl.start_timeout;
  // What the model prints reaches standard error as it is, a whole line at a time.
  launch.on_stdout = console.NewRelay();
  launch.on_stderr = console.NewRelay();
  return launch;
}

int Run(int argc, char** argv, Console& console, Interruption& interruption) {
  CommandLine cl;
  std::ifstream calls_file;
  try {
    switch (ParseCommandLine(argc, argv, &cl)) {
      case Parsed::kHelp:
        console.WriteOut(Usage());
        return 0;
      case Parsed::kVersion:
        console.WriteOut("qova-call " QOVA_VERSION "\n");
        return 0;
      case Parsed::kRun:
        break;
    }
    if (cl.calls_file && *cl.calls_file != "-") OpenCallsFile(*cl.calls_file, &calls_file);
  } catch (const UsageError& e) {
    console.WriteErr("qova-call: " + e.message +
                     "\nTry 'qova-call --help' for more information.\n");
    return 2;
  }

  const qova::host::LaunchOptions launch = LaunchFrom(cl, console);
  const Session s{cl, launch, console, interruption};
  if (cl.health) return RunHealth(s);
  if (cl.list) return RunList(s);
  if (cl.calls_file) return RunCalls(s, calls_file.is_open() ? calls_file : std::cin);
  if (cl.repeat) return RunLoad(s);
  return RunOne(s);
}

}  // namespace
}  // namespace qova_call

int main(int argc, char** argv) {
  qova::logging::IgnoreSigpipe();
  // Both live until the process leaves with _exit below (or from the signal thread).
  qova_call::Console console;
  qova_call::Interruption interruption(&console);
  interruption.Start();
  qova::modelcall::SilenceLibraryLogging();
  int status = qova_call::Run(argc, argv, console, interruption);
  std::fflush(nullptr);
  // gRPC's threads may still be winding down; leave without static destructors.
  ::_exit(status);
}
