// The front listener alone, every target at one upstream origin, for the front-proxy benchmark.
//   qor_bench_front_proxy --upstream http://127.0.0.1:PORT [--listen 127.0.0.1:0]
// Prints "listening <address>" once bound; stops gracefully on SIGINT or SIGTERM.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "services/keelhouse/internal/nativehost/front.hpp"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string upstream;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--upstream") {
      upstream = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (upstream.empty()) {
    std::fprintf(stderr, "--upstream is required\n");
    return 2;
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  namespace nh = keelhouse::nativehost;
  auto front = nh::frontListener::Bind(listen, {});
  if (!front) {
    std::fprintf(stderr, "%s\n", front.error().Message().c_str());
    return 1;
  }
  qor::Status served = qor::Ok();
  std::thread serving([&] {
    served = (*front)->Serve({upstream, upstream, upstream, upstream, "bench"});
  });
  std::printf("listening %s\n", (*front)->Address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  auto done = (*front)->Shutdown(std::chrono::seconds(10));
  serving.join();
  if (!served) std::fprintf(stderr, "%s\n", served.error().Message().c_str());
  return done && served ? 0 : 1;
}
