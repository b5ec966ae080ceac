#pragma once
// The single-machine supervisor's parts: the installation's shared secrets and the key files
// made from them, loopback ports, and the children with their exact environments, their
// watchers, readiness polls and the stop routine.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/proc/proc.hpp"

namespace qor::net {
class Client;
}

namespace keelhouse::nativehost {

// The installation file's values, in the file's order. Every value is unpadded base64url of
// 32 bytes (43 characters) except credential_key, standard base64 of 32 bytes (44).
struct installationSecrets {
  std::string database;        // "Database"
  std::string enrollment;      // "Enrollment"
  std::string agent;           // "Agent"
  std::string tickets;         // "Tickets"
  std::string capabilities;    // "Capabilities"
  std::string connector;       // "Connector"
  std::string collaboration;   // "Collaboration"
  std::string documents;       // "Documents"
  std::string nats;            // "NATS"
  std::string credential_key;  // "CredentialKey"
  std::string rtc_key;         // "RTCKey"
  std::string rtc_secret;      // "RTCSecret"
  std::string shopify_secret;  // "ShopifySecret"
};

// 32 bytes of the kernel's random source as unpadded base64url (43 characters).
qor::Result<std::string> randomSecret();

// Loads data_dir/installation.json, creating it (mode 0600) on first start and completing
// the media and commerce secrets when they are missing; an unchanged file is not written.
// Errors: the platform's, the decoder's, "invalid installation secrets", "invalid credential
// key", "invalid media or connector secret". Nothing is written when validation fails.
qor::Result<installationSecrets> Secrets(const std::string& data_dir);

// The media server's API key name: "qor_" and the installation's media key.
std::string mediaAPIKey(const installationSecrets& secrets);

// Writes keys/postgres-password (the Database secret).
qor::Status WritePostgresPassword(const std::string& data_dir, const installationSecrets& s);
// Writes keys/connector.json, connector, collaboration, tickets, documents, rtc-key,
// rtc-secret and shopify, in this order; the first failure ends with the platform's error.
qor::Status WriteKeyFiles(const std::string& data_dir, const installationSecrets& s);
// Writes dir/name whole with mode 0600 through a temporary file in dir that is opened with
// O_NOFOLLOW | O_EXCL and renamed over the target, so a link at the target is replaced and
// never followed. The platform's error; the target keeps its earlier content on failure.
qor::Status WriteSecretFile(const std::string& dir, std::string_view name,
                            std::string_view content);

// A loopback TCP port that was free when asked (not reserved).
qor::Result<int> port();

// The seven loopback ports, picked in this order by PickPorts.
struct Ports {
  int database = 0;
  int api = 0;
  int tidewire = 0;
  int portlatch = 0;
  int documents = 0;
  int nats = 0;
  int media = 0;
};
qor::Result<Ports> PickPorts();

// "http://127.0.0.1:<port>".
std::string LoopbackOrigin(int port);

// What the children's environments are made of.
struct ChildTerms {
  std::string data_dir;       // absolute
  std::string bundle_dir;     // absolute
  std::string public_origin;  // validated, without a trailing "/"
  installationSecrets secrets;
  Ports ports;
  std::string shopify_secret_file;  // nativeShopifySecretFile's choice
  // The supervisor's own environment (nullopt: not set).
  std::function<std::optional<std::string>(std::string_view)> getenv;
};

// The supervisor's own environment variables.
std::optional<std::string> ProcessEnv(std::string_view name);

// One child as startChild takes it.
struct ChildLaunch {
  std::string name;  // the child label: its log file and its stop message
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // the child's own list, without head and tail
};

ChildLaunch DatabaseChild(const ChildTerms& t);
ChildLaunch MediaChild(const ChildTerms& t);
// executable: keelhouse's own program.
ChildLaunch ApiChild(const ChildTerms& t, const std::string& executable);
ChildLaunch TidewireChild(const ChildTerms& t);
ChildLaunch PortlatchChild(const ChildTerms& t);
ChildLaunch DocumentsChild(const ChildTerms& t);

struct ChildrenOptions {
  std::string data_dir;
  std::string bundle_dir;
  // The supervisor context and its cancellation: a child's exit cancels it.
  qor::Ctx ctx = qor::Ctx::Background();
  qor::CancelFunc cancel;
  std::function<std::optional<std::string>(std::string_view)> getenv = ProcessEnv;
  qor::Nanos stop_grace = std::chrono::seconds(15);
  qor::Nanos ready_deadline = std::chrono::seconds(60);
  qor::Nanos ready_tick = std::chrono::milliseconds(200);
  qor::Nanos ready_request_timeout = std::chrono::seconds(1);
  // Told of every signal the stop routine sends, in order (label, signal number).
  std::function<void(std::string_view, int)> on_signal;
};

// The supervisor's shared state of its children: the started list, the exit-notice queue
// and the error queue. startChild, waitEndpoint and stopChildren belong to the main flow;
// one watcher thread per child touches only its child, the queues and the context.
class Children {
 public:
  Children(qor::proc::Spawner& spawner, ChildrenOptions options);
  // Kills what is left and joins the watchers.
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Starts one child: log file logs/<name>.log opened for append (0600 when made), the
  // bundle as working directory, its own process group, the environment made of the head,
  // `environment` and the tail only. The database child runs under configureDatabase. The
  // platform's error when the log cannot be opened or the process cannot start.
  qor::Status startChild(std::string_view name, const std::string& path,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& environment);
  qor::Status startChild(const ChildLaunch& launch) {
    return startChild(launch.name, launch.path, launch.args, launch.environment);
  }

  // Polls GET origin + path until it answers 200: "<path> did not become ready" after the
  // deadline, the context's error once it is cancelled.
  qor::Status waitEndpoint(const qor::Ctx& ctx, std::string_view origin, std::string_view path);

  // The break to every started child in reverse order, exit notices until all have come or
  // the grace ends, then the kill to every child's group in reverse order (also to one that
  // ended already: its pid is still held, so the group is still its own), and only then are
  // the children reaped. Runs once; later calls do nothing.
  void stopChildren();

  // One queued error ("%s stopped: %w", or one put by PutError), without waiting.
  std::optional<qor::Error> TakeError();
  // For the front listener's failure.
  void PutError(qor::Error error);

  size_t started() const { return started_.size(); }

 private:
  struct Child;
  template <class T>
  class Queue;
  void watchChild(Child& child);
  std::vector<std::string> Environment(const std::vector<std::string>& own) const;

  qor::proc::Spawner& spawner_;
  ChildrenOptions options_;
  std::unique_ptr<qor::net::Client> client_;
  std::vector<std::unique_ptr<Child>> started_;
  std::unique_ptr<Queue<int>> notices_;
  std::unique_ptr<Queue<qor::Error>> errors_;
  bool stopped_ = false;
};

}  // namespace keelhouse::nativehost
