// Linked into qova's own programs together with mimalloc (qova_use_program_allocator).
//
// mimalloc keeps memory it has freed for a while (its decommit delay) before giving it back to
// the system, so that the next call's buffers take the same pages again instead of faulting in
// fresh ones. Giving pages back at once costs an madvise per freed buffer, and each one flushes
// the TLB of every core that runs one of the process's threads: at 16 callers that was a
// quarter of the plug-in's time. The delay is set here (mimalloc's usual 25 ms) so that it does
// not change with the library's default. A call holds few payload-sized pieces at once (the
// request's joined body makes room for the reply, see the serving side), so a large echo's
// freed pages do not add up while the delay keeps them.
#include <mimalloc.h>

namespace {

constexpr long kDecommitDelayMs = 25;

const bool kDecommitDelaySet = [] {
  mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
  return true;
}();

}  // namespace
