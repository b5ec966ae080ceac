// One 16 MiB resumable Drive upload in 256 KiB chunks through the real provider transport to
// a loopback HTTPS sink that plays Drive's session answers.
//   qor_bench_drive_upload sink DIR      serves on 127.0.0.1 until its input closes; writes
//                                         DIR/ca.pem, DIR/port and DIR/chunk_NNN (the content)
//   qor_bench_drive_upload upload DIR    one upload; prints its seconds, those of building
//                                         its plan alone, and the idle and peak RSS
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/net/client.hpp"
#include "libs/testkit/standin_http.hpp"
#include "services/portlatch/internal/domain/provider_origins.hpp"
#include "services/portlatch/internal/providers/adapter.hpp"
#include "services/portlatch/internal/providers/catalog.hpp"
#include "services/portlatch/internal/providers/plan.hpp"

namespace {

using namespace portlatch;

// 16 MiB is 16777216 bytes and 256 KiB is 262144 bytes, so the upload is exactly 64 chunks.
constexpr std::int64_t kTotal = 16 << 20;
constexpr std::int64_t kChunk = 256 << 10;
// The session path that the sink returns in Location after the initial POST; later chunk requests
// are expected to go to it.
constexpr std::string_view kSession = "/upload/drive/v3/files?uploadType=resumable&upload_id=b1";

// A xorshift32 generator with a fixed seed, keeping the low byte of each step, so the sink and the
// uploader build identical content without exchanging it.
std::string Content() {
  std::string out(kTotal, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Reads one line of /proc/self/status such as "VmRSS:   12345 kB", skips the field name plus one
// character and parses 12345; returns 0 if the field is missing.
std::int64_t StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field)) continue;
    std::istringstream s(line.substr(field.size() + 1));
    std::int64_t kib = 0;
    s >> kib;
    return kib;
  }
  return 0;
}

// Reads a whole file as bytes; a missing file gives an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A POST opens the session and gets Location back. Any other request is treated as a chunk:
// Content-Range "bytes 0-262143/16777216" yields last = 262143, and because 262144 < 16777216 it
// gets 308 with Range "bytes=0-262143". The chunk ending at 16777215 gets 201 with a file id. With
// no Content-Range header, last stays 0 and the reply is 308 "bytes=0-0".
qor::testkit::StandinReply Answer(const qor::testkit::StandinRequest& r) {
  qor::testkit::StandinReply reply;
  if (r.method == "POST") {
    reply.headers = {
        {"Location", qor::StrCat("https://", domain::kGoogleAPIsHost, kSession)}};
    return reply;
  }
  const std::string range(r.Header("Content-Range").value_or(""));
  std::int64_t last = 0;
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  if (dash != std::string::npos && slash != std::string::npos) {
    std::from_chars(range.data() + dash + 1, range.data() + slash, last);
  }
  if (last + 1 >= kTotal) {
    reply.status = 201;
    reply.body = R"({"id":"bench"})";
    return reply;
  }
  reply.status = 308;
  reply.headers = {{"Range", qor::StrCat("bytes=0-", last)}};
  return reply;
}

int Sink(const std::string& dir) {
  // The certificate is issued for the Google APIs host name so that the uploader, which pins that
  // name to loopback, accepts it.
  auto tls = qor::testkit::StandinTls::SelfSigned({std::string(domain::kGoogleAPIsHost)});
  if (!tls) return 1;
  qor::testkit::StandinHttp sink;
  if (!sink.StartTls(*tls)) return 1;
  sink.SetHandler(Answer);
  const std::string content = Content();
  // Writes chunk_000 through chunk_063, each 262144 bytes of the content.
  for (std::int64_t i = 0; i * kChunk < kTotal; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/chunk_%03lld", static_cast<long long>(i));
    std::ofstream(dir + name, std::ios::binary).write(content.data() + i * kChunk, kChunk);
  }
  std::ofstream(dir + "/ca.pem") << tls->cert_pem;
  std::ofstream(dir + "/port") << sink.port() << "\n";
  std::string ignored;
  // The sink serves from its own threads; this loop only keeps the process alive until stdin
  // reaches EOF.
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// Adapts a net::Client to the provider's HTTPDoer interface; the client must outlive the doer,
// since only a reference is held.
class ClientDoer final : public providers::HTTPDoer {
 public:
  explicit ClientDoer(qor::net::Client& client) : client_(client) {}
  qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& ctx,
                                           const qor::net::ClientRequest& request) override {
    return client_.Do(ctx, request);
  }

 private:
  qor::net::Client& client_;
};

int Upload(const std::string& dir) {
  qor::net::ClientOptions options;
  options.ca_pem = Read(dir + "/ca.pem");
  const auto port = static_cast<std::uint16_t>(std::stoi(Read(dir + "/port")));
  // Requests to the Google APIs host on port 443 connect to the sink's loopback port instead, so
  // the real host name and TLS checks stay in the path.
  options.pinned.push_back({std::string(domain::kGoogleAPIsHost), 443, "127.0.0.1", port});
  auto client = qor::net::Client::Create(options);
  if (!client) return 1;
  ClientDoer doer(**client);
  auto adapter = providers::NewHTTPAdapterWithOptions(providers::driveManifest(), &doer,
                                                      {.DriveResumableChunkBytes = kChunk});
  if (!adapter) return 1;
  // Idle RSS is sampled before the content and arguments exist, as the baseline for the peak.
  const std::int64_t idle = StatusKiB("VmRSS:");

  domain::Invocation inv;
  inv.ID = "inv-1";
  inv.Principal.WorkspaceID = "ws-1";
  inv.Connection.ID = "conn-1";
  inv.Connection.WorkspaceID = "ws-1";
  inv.Connection.Capability = domain::kCapabilityFiles;
  inv.Connection.Provider = "google_drive";
  inv.Connection.Enabled = true;
  inv.Operation.Name = "files.drive.files.content.create";
  if (!inv.Credential.UnmarshalJSON(
          R"({"kind":"oauth2_bearer","secret":"bench-token","header":"Authorization",)"
          R"("scheme":"Bearer","version":"v1"})")) {
    return 1;
  }
  {
    // Encoded a slice at a time straight into the arguments, so that building them holds no
    // second copy of the encoded content (the peak counts from the idle size).
    const std::string content = Content();
    constexpr std::string_view kHead = R"({"content_base64":")";
    constexpr std::string_view kTail =
        R"(","mime_type":"application/octet-stream","upload_mode":"resumable"})";
    // 196608 bytes encodes to exactly 262144 characters with no padding, so the joined slices
    // equal one encoding of the whole; the final slice of 65536 bytes is the only one that pads.
    constexpr std::size_t kSlice = 3 * 65536;  // a multiple of 3: no padding between slices
    // Exact encoded size: (16777216 + 2) / 3 * 4 = 22369624 characters plus head and tail, so
    // appending never reallocates.
    inv.Arguments.reserve(kHead.size() + (content.size() + 2) / 3 * 4 + kTail.size());
    inv.Arguments.append(kHead);
    for (std::size_t at = 0; at < content.size(); at += kSlice) {
      inv.Arguments.append(
          qor::crypto::Base64Std(std::string_view(content).substr(at, kSlice)));
    }
    inv.Arguments.append(kTail);
  }
  // The plan alone (argument decoding and checks), apart from the timed call.
  std::chrono::duration<double> planning{};
  {
    const auto t0 = std::chrono::steady_clock::now();
    // The plan is built and discarded only to time decoding and checks; Invoke below builds its
    // own.
    auto plan = (*adapter)->buildPlan(inv);
    planning = std::chrono::steady_clock::now() - t0;
    if (!plan) return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto result = (*adapter)->Invoke(qor::Ctx::Background().WithTimeout(std::chrono::minutes(2)),
                                   inv);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Success also requires 65 attempts, which is the 64 chunks plus one more request.
  if (!result || result->Attempts != kTotal / kChunk + 1) {
    std::cerr << "upload failed" << (result ? "" : ": " + result.error().Message()) << "\n";
    return 1;
  }
  std::cout << "seconds=" << took.count() << "\n"
            << "plan_seconds=" << planning.count() << "\n"
            << "idle_rss_kib=" << idle << "\n"
            << "peak_rss_kib=" << StatusKiB("VmHWM:") << "\n"
            << "arguments_kib=" << inv.Arguments.size() / 1024 << "\n";
  return 0;
}

}  // namespace

// The benchmark runs as two processes sharing DIR: the sink writes ca.pem and port there and the
// upload mode reads them.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "sink") return Sink(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "upload") return Upload(argv[2]);
  std::cerr << "usage: qor_bench_drive_upload sink|upload DIR\n";
  return 2;
}
