// A host that never ends its calls on its own: it connects to the plug-in's socket (argv[1]),
// keeps `threads` (argv[2]) calls with large payloads in flight on one connection, and prints
// "calling" once the first reply came back. The faults test kills it mid-call, so that the
// plug-in sees its connection drop with calls in flight.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qova/any/variant.h"
#include "qova/modelcall/grpc.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto channel =
      grpc::CreateChannel(std::string("unix:") + argv[1], grpc::InsecureChannelCredentials());
  auto model = qova::modelcall::PluginMap().at("model")->AsGRPC()->NewClient(nullptr, channel);
  if (!model.ok()) return 3;
  const int threads = std::atoi(argv[2]);
  const std::string big(1 << 20, 'x');
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (bool first = true;; first = false) {
        auto args = qova::any::MakeList();
        args->emplace_back(big);
        auto r = model.value()->Exec("drop", args);
        if (!r.ok()) std::_Exit(4);
        if (first && t == 0) {
          std::puts("calling");
          std::fflush(stdout);
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  return 0;
}
