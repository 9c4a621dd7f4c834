// Linked into qova's own programs together with mimalloc (qova_use_program_allocator).
//
// mimalloc keeps memory it has freed for a while (its decommit delay) before giving it back to
// the system. A plug-in that echoes a large call frees the request's and the reply's buffers
// and then allocates the next ones, so with the delay each call's freed pages still count while
// the next call's are taken: the peak resident set grew from about 4.5 to about 6 times a 4 MiB
// payload. Giving freed memory back at once keeps the peak where the C library's malloc has it.
#include <mimalloc.h>

namespace {

const bool kDecommitAtOnce = [] {
  mi_option_set(mi_option_decommit_delay, 0);
  return true;
}();

}  // namespace
