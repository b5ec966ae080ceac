#pragma once
// Network-internal: the state behind a WebSocket handle, shared by the accept path and the
// client. Everything not marked otherwise is touched only on strand_.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "libs/net/websocket.hpp"

namespace qor::net {

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  // A strand behind the type-erased executor: Beast's saved handlers need an executor
  // of the standard model, which a bare strand<any_io_executor> is not without the
  // deprecated interface.
  using Strand = boost::asio::any_io_executor;

  // keep_alive owns the io_context of a client socket; declared first so it goes last.
  Impl(boost::beast::tcp_stream stream, WsSessionOptions options,
       std::shared_ptr<void> keep_alive);
  ~Impl();

  // True once the io_context of a client socket has stopped for good (its WsClient is
  // gone): nothing posted would ever run, so entry points complete inline.
  bool IoGone() const { return io_gone_ && io_gone_->load(); }
  // Applies the read limit and timeouts of options_ after the handshake.
  void ConfigureOpen();
  // Entry points posted from the handle (any thread).
  void Post(std::function<void()> fn);
  bool Enqueue(WsMessageType type, std::string data, WsSendDone done);
  void RequestClose(uint16_t code, std::string reason);
  void RequestDrop();
  void RequestPing(Nanos pong_wait, std::function<void(bool)> done);
  void RequestStart(WsHandlers handlers, bool pull);
  void Resume();

  // Strand-only.
  void StartReading();
  void DoRead();
  void OnRead(boost::system::error_code ec);
  void Deliver(WsMessage message);
  void CloseInternal(uint16_t code, std::string reason);
  void DropInternal();
  void DoWrite();
  void ArmWriteTimer();
  void ArmPongTimer();
  void ArmPingTimer();
  void PingInternal(Nanos pong_wait, std::function<void(bool)> done);
  void OnPingWritten(boost::system::error_code ec);
  void PongArrived();
  void Finish(WsCloseInfo info);
  WsCloseInfo InfoFromReadError(boost::system::error_code ec) const;

  struct Outgoing {
    enum class Kind { kText, kBinary, kPing, kClose } kind = Kind::kText;
    std::string data;  // message, or close reason
    uint16_t code = 0;
    WsSendDone done;
  };

  std::shared_ptr<void> keep_alive_;
  std::shared_ptr<const std::atomic<bool>> io_gone_;  // null for accepted sockets
  Strand strand_;
  Stream ws_;
  WsSessionOptions options_;

  // Fixed once the session is open (read from any thread afterwards).
  std::string remote_addr_;
  std::string subprotocol_;
  std::string path_;
  std::string target_;
  Headers request_headers_;

  // Strand state.
  WsHandlers handlers_;
  bool started_ = false;
  bool pull_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool close_queued_ = false;
  bool ended_ = false;
  std::optional<uint16_t> local_close_code_;  // the close this side queued
  std::string local_close_reason_;
  std::deque<Outgoing> out_;
  Outgoing current_;
  boost::beast::flat_buffer read_buffer_;
  boost::asio::steady_timer write_timer_;
  uint64_t write_generation_ = 0;
  boost::asio::steady_timer pong_timer_;
  uint64_t pong_generation_ = 0;
  Nanos pong_wait_{};
  bool ping_in_flight_ = false;  // a ping is queued or sent and its pong not yet seen
  bool ping_sent_ = false;
  std::vector<std::function<void(bool)>> ping_waiters_;
  boost::asio::steady_timer ping_timer_;
  std::string handshake_bytes_;  // the re-serialized request when bytes followed it

  // Any thread.
  std::atomic<bool> accepting_{true};
  std::atomic<bool> start_requested_{false};
  std::atomic<bool> paused_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<WsMessage> inbox_;            // guarded by mu_
  std::optional<WsCloseInfo> close_info_;  // guarded by mu_
};

}  // namespace qor::net
