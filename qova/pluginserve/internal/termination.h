// TerminationWatch: ends serving, as the controller's Shutdown does, when the plug-in is asked to
// stop from outside the protocol: SIGTERM, or its host process going away without a Shutdown.
//
// SIGTERM is caught (from Start on it no longer kills the process at once). The host's death is
// seen through a parent-death signal that the plug-in asks for itself, checked against the parent
// pid recorded at start: Linux sends that signal when the *thread* that forked the plug-in ends,
// so a host that started it from a short-lived thread is still there, and the signal is then
// ignored. A host that died before the signal was asked for is found by the same comparison.
//
// Who may call: the serving layer, from its main thread; Start once per process.
#ifndef QOVA_PLUGINSERVE_INTERNAL_TERMINATION_H_
#define QOVA_PLUGINSERVE_INTERNAL_TERMINATION_H_

#include <sys/types.h>

#include <functional>
#include <memory>

#include "qova/logging/logger.h"

namespace qova::pluginserve {

// Why serving is to end.
enum class TerminationCause { kSignal, kHostGone };

class TerminationWatch {
 public:
  // Installs the SIGTERM handler and the parent-death signal and starts the watching thread.
  // `parent` is the parent pid as the process saw it at start. `logger` gets an info record
  // for each cause ("plugin received terminate signal, shutting down", "host process exited,
  // shutting down").
  static void Start(pid_t parent, std::shared_ptr<logging::Logger> logger);

  // The action that ends serving; it runs once, on the watching thread, at the first cause.
  // Gives true when a cause came before the action was set: the action is then not run and
  // the caller ends serving itself.
  static bool SetAction(std::function<void()> action);

  // True once a cause has been seen (with or without an action).
  static bool Triggered();
};

}  // namespace qova::pluginserve

#endif  // QOVA_PLUGINSERVE_INTERNAL_TERMINATION_H_
