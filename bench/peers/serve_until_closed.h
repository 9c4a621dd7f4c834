// How the gRPC peers of the benchmarks run: plain gRPC, no qova code.
#ifndef QOVA_BENCH_PEERS_SERVE_UNTIL_CLOSED_H_
#define QOVA_BENCH_PEERS_SERVE_UNTIL_CLOSED_H_

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace qovabench {

// Serves `service` on the Unix socket at `path` (a file left there is replaced), prints "ready"
// on standard output once listening, and serves until standard input closes; then stops at
// once, cancelling whatever is in flight as the plug-in's own Shutdown does (without a deadline
// the server would wait for its clients to go away), and removes the socket. Gives the
// process's exit status; `program` names it in the error line.
inline int ServeUntilStdinCloses(const char* program, const std::string& path,
                                 grpc::Service* service,
                                 std::shared_ptr<grpc::ServerCredentials> credentials) {
  unlink(path.c_str());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, std::move(credentials));
  builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << program << ": cannot listen on " << path << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::thread waiter([&] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    server->Shutdown(std::chrono::system_clock::now());
  });
  server->Wait();
  waiter.join();
  unlink(path.c_str());
  return 0;
}

}  // namespace qovabench

#endif  // QOVA_BENCH_PEERS_SERVE_UNTIL_CLOSED_H_
