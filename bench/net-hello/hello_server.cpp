// The smallest real server: one JSON route through the mux, for the net-hello benchmark.
//   qor_bench_net_hello [--address 127.0.0.1:0] [--network-threads 1] [--workers 4]
//                       [--watch-disconnect 1] [--never-blocks 1]
// With --never-blocks 1 (the default) the route runs on the network thread; 0 hands every
// request to the worker pool.
// Prints "listening <address>" once bound; stops gracefully on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/net/http.hpp"
#include "libs/net/mux.hpp"
#include "libs/net/server.hpp"

int main(int argc, char** argv) {
  qor::net::ServerOptions options;
  options.network_threads = 1;
  options.worker_threads = 4;
  bool never_blocks = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--address") {
      options.address = argv[i + 1];
    } else if (flag == "--network-threads") {
      options.network_threads = std::atoi(argv[i + 1]);
    } else if (flag == "--workers") {
      options.worker_threads = std::atoi(argv[i + 1]);
    } else if (flag == "--watch-disconnect") {
      options.watch_disconnect = std::string_view(argv[i + 1]) != "0";
    } else if (flag == "--never-blocks") {
      never_blocks = std::string_view(argv[i + 1]) != "0";
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  options.on_error = [](const qor::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  };

  qor::net::Mux mux;
  auto st = mux.Handle(
      "GET /",
      [](qor::net::Request&) { return qor::net::Response::Json(200, R"({"hello":"world"})"); },
      qor::net::RouteOptions{.body_limit = {}, .never_blocks = never_blocks});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }

  options.never_blocks = [&mux](const qor::net::Request& req) { return mux.NeverBlocks(req); };

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = qor::net::Server::Listen(options, mux.AsHandler());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  (*server)->Start();
  std::printf("listening %s\n", (*server)->address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  auto done = (*server)->Shutdown(std::chrono::seconds(5));
  return done ? 0 : 1;
}
