// Plugin, the embeddable base of a model, and Level. Includes the other contracts that a model,
// the serving layer and a host share, each in a file of its own: Response and Model
// (qova/modelcall/model.h, no RPC headers), bindings and their table (binding.h), Listener and
// ConnectionBroker (connection_broker.h), and the handshake settings (handshake_settings.h).
#ifndef QOVA_MODELCALL_PLUGIN_H_
#define QOVA_MODELCALL_PLUGIN_H_

#include <memory>

#include "qova/logging/level.h"
#include "qova/logging/logger.h"
#include "qova/modelcall/binding.h"
#include "qova/modelcall/connection_broker.h"
#include "qova/modelcall/handshake_settings.h"
#include "qova/modelcall/model.h"

namespace qova::modelcall {

using Level = logging::Level;

// Embeddable base for models: holds the model's logger.
class Plugin {
 public:
  // Replaces Logger with a new logger at `level` writing to `output` (null = descriptor 2).
  // Not synchronised: call before serving begins.
  void SetLogger(std::shared_ptr<logging::Output> output, Level level);
  // Never null: until SetLogger, a logger that writes nothing (threshold Off), so a model can
  // log without checking.
  std::shared_ptr<logging::Logger> Logger = DisabledLogger();

  // The shared logger that writes nothing.
  static std::shared_ptr<logging::Logger> DisabledLogger();
};

}  // namespace qova::modelcall

#endif  // QOVA_MODELCALL_PLUGIN_H_
