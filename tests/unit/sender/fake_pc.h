// A PC scripted by a test, from the protocol, for the sender's unit tests: it listens on
// 127.0.0.1 and runs its script on every connection the phone makes, one at a time, on a
// thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn::test {

inline const std::string kKey = "demo-key-not-secret";

class FakePc {
 public:
  using Script = std::function<void(FakePc&)>;

  // Serves at most max_sessions connections; the thread ends after the last one, or once
  // the PC is destroyed.
  explicit FakePc(Script script, int max_sessions = 1) {
    Net& net = *platform().net;
    net.net_startup();
    listener_ = net.net_socket(SockKind::stream);
    net.net_bind(listener_, "127.0.0.1", 0);
    net.net_listen(listener_, 1);
    port_ = net.net_local_port(listener_);
    thread_ = std::thread([this, script, max_sessions] {
      for (int n = 0; n < max_sessions && wait_for_phone(); ++n) {
        sock_ = platform().net->net_accept(listener_);
        platform().net->net_set_timeouts(sock_, 10000);
        in_ = std::make_unique<LineReader>(sock_);
        sessions_.fetch_add(1);
        script(*this);
        // Whatever the phone sends after the script ends, until it closes.
        char buf[4096];
        for (long r; (r = in_->read_some(buf, sizeof buf)) > 0;)
          after_script.append(buf, static_cast<std::size_t>(r));
        platform().net->net_close(sock_);
      }
    });
  }
  ~FakePc() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    platform().net->net_close(listener_);
  }
  FakePc(const FakePc&) = delete;
  FakePc& operator=(const FakePc&) = delete;

  void join() { thread_.join(); }
  int port() const { return port_; }
  // The connections accepted so far; the script reads it to know which session it serves.
  int sessions() const { return sessions_.load(); }

  std::string line() {
    std::string l;
    if (!recv_line(*in_, l, kLineCapacity)) l = "<none>";
    lines.push_back(l);
    return l;
  }
  std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      long r = in_->read_some(out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void send(const std::string& text) { send_all(sock_, text.data(), text.size()); }
  // Sends text a byte at a time, pause_ms apart, as a PC that means to stall the phone
  // does; stops once the phone has gone.
  void drip(const std::string& text, int pause_ms) {
    for (char c : text) {
      if (!send_all(sock_, &c, 1)) return;
      platform().sys->sys_sleep_ms(pause_ms);
    }
  }
  // Ends the PC's sending side: the phone reads the end of the stream.
  void hang_up() { platform().net->net_shutdown_send(sock_); }

  // The PC's side of the handshake; server_proof replaces the true proof when given, and
  // with drip_ms the NONCE line goes out a byte at a time.
  void handshake(const std::string* server_proof = nullptr, int drip_ms = 0) {
    std::string hello = line();
    std::size_t sp = hello.find(' ', 6);
    id_ = hello.substr(6, sp - 6);
    client_nonce_ = hello.substr(sp + 1);
    if (drip_ms > 0) drip("NONCE " + server_nonce_ + "\n", drip_ms);
    else send("NONCE " + server_nonce_ + "\n");
    line();  // AUTH
    std::string values = id_ + "|" + server_nonce_ + "|" + client_nonce_;
    send("OK " +
         (server_proof ? *server_proof : hmac_hex(kKey.data(), kKey.size(), "server|" + values)) +
         "\n");
    Hmac mac(kKey.data(), kKey.size());
    mac.feed("session|" + values);
    session_key = mac.finish();
  }
  std::string sign(const std::string& text) {
    return hmac_hex(session_key.data(), session_key.size(), text);
  }

  // Every line of every session, and what the phone sent after the scripts.
  std::vector<std::string> lines;
  std::string after_script;
  Digest session_key{};

 private:
  // A phone is connecting; false once the PC is being destroyed.
  bool wait_for_phone() {
    while (!stop_.load()) {
      std::array<Socket, 1> socks{listener_};
      std::array<bool, 1> ready{};
      if (platform().net->net_wait_readable(std::span<const Socket>(socks), 50,
                                            std::span<bool>(ready)) > 0)
        return true;
    }
    return false;
  }

  Socket listener_, sock_;
  int port_ = 0;
  std::atomic<int> sessions_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::unique_ptr<LineReader> in_;
  std::string id_, client_nonce_;
  std::string server_nonce_ = "00112233445566778899aabbccddeeff";
};

}  // namespace qn::test
