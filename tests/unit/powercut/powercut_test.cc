// Power cuts at every step: a scripted phone runs a session against the real command loop
// on a file system that keeps what was made durable (support/powercut_fs.h). For every k
// the power goes after the k-th changing call; the server starts again on what each way of
// coming back leaves, the phone offers everything again, and the promises are checked:
// what the phone was told is saved is there with its bytes, no final name ever holds bytes
// the phone did not send for it, each file ends up there once, the received list names
// only what is there, and the list and the log still read. Pairing a phone is cut the
// same way: the configuration is the old one or the new one, never a mix or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "config/config.h"
#include "host/add_phone.h"
#include "intake/make_dirs.h"
#include "intake/partial_sweep.h"
#include "intake/received_list.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "session/command_loop.h"
#include "session/session.h"
#include "support/hex.h"
#include "support/powercut_fs.h"
#include "support/pseudo_bytes.h"
#include "support/socket_pair.h"
#include "wire/digest.h"
#include "wire/line_transport.h"
#include "wire/protocol.h"

namespace qn::test {
namespace {

constexpr char kDataDir[] = "/qn";
constexpr char kConfigPath[] = "/qn/quill_nest.cfg";
constexpr char kLogPath[] = "/qn/quill_nest.log";
constexpr char kListPath[] = "/qn/state/pixel.txt";
constexpr char kPhotos[] = "/photos";
constexpr char kPhoneDir[] = "/photos/pixel";
constexpr int kTimeoutMs = 30000;
// What an earlier run left, durable: one log line, one received file the phone has since
// deleted (so the archive no longer holds it).
constexpr char kOldLogLine[] = "2024-01-02 03:04:05  pixel: an earlier run\r\n";
constexpr char kOldKey[] = "5 1600000000 6f6c642e6a7067";

// The sockets die with the power: nothing the server sends after the cut reaches the phone.
class PowerNet final : public ForwardingNet {
 public:
  PowerNet(Net& real, const PowerCutFs& fs) : ForwardingNet(real), fs_(fs) {}
  long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept override {
    return fs_.powered() ? ForwardingNet::net_recv(s, buf, n, peek) : -1;
  }
  long net_send(Socket s, const void* buf, std::size_t n) noexcept override {
    return fs_.powered() ? ForwardingNet::net_send(s, buf, n) : -1;
  }

 private:
  const PowerCutFs& fs_;
};

// Paths as the fuzz harnesses spell them on either build; a pause (between the tries of a
// replace the dead disk refuses) takes no time; the log's stamps stand still, so one disk
// state reads the same in every run and is checked once.
class SlashSys final : public ForwardingSys {
 public:
  explicit SlashSys(Sys& real) : ForwardingSys(real) {}
  void sys_sleep_ms(int) noexcept override {}
  CivilTime sys_local_now() noexcept override { return {2024, 5, 1, 12, 0, 0}; }
  char sys_path_separator() noexcept override { return '/'; }
  std::optional<std::string> sys_shared_pictures_dir() noexcept override { return std::nullopt; }
};

// Random bytes that repeat from reset() on, so a pairing writes the same text every run.
class CountingCrypto final : public ForwardingCrypto {
 public:
  explicit CountingCrypto(Crypto& real) : ForwardingCrypto(real) {}
  void reset() { next_ = 1; }
  bool crypto_random(void* buf, std::size_t n) noexcept override {
    auto* out = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(next_++ * 37);
    return true;
  }

 private:
  unsigned next_ = 1;
};

struct Machine {
  PowerCutFs fs;
  PowerNet net{*os_platform().net, fs};
  SlashSys sys{*os_platform().sys};
  CountingCrypto crypto{*os_platform().crypto};
  Platform record;

  Machine() {
    record = os_platform();
    record.fs = &fs;
    record.net = &net;
    record.sys = &sys;
    record.crypto = &crypto;
  }
};

std::string bytes_of(std::size_t n, unsigned seed) { return test::pseudo_bytes(n, seed); }

// One file on the phone.
struct PhoneFile {
  std::string name;
  std::string bytes;
  std::int64_t mtime;

  std::string size_text() const { return std::to_string(bytes.size()); }
  std::string name_hex() const { return hex_of(name); }
  std::string key() const { return size_text() + " " + std::to_string(mtime) + " " + name_hex(); }
};

// Mid-month noon UTC, so no time zone moves a file into another month folder.
constexpr std::int64_t kMarch = 1710504000;  // 2024-03-15 12:00 UTC
constexpr std::int64_t kApril = 1713182400;  // 2024-04-15 12:00 UTC
constexpr std::int64_t kDay = 86400;
constexpr std::size_t kPiece = 262144;

std::vector<PhoneFile> phone_files() {
  const std::string a = bytes_of(3000, 1);
  return {
      {"a.jpg", a, kMarch},                                  // 0
      {"big.mov", bytes_of(2 * kPiece + 70000, 2), kMarch},  // 1: over two pieces, resumed
      {"b.jpg", bytes_of(1500, 3), kApril},                  // 2: a second month folder
      {"a.jpg", a, kMarch + kDay},                           // 3: a.jpg's bytes again
      {"a.jpg", bytes_of(2500, 4), kMarch + 2 * kDay},       // 4: same name, other bytes
      {"c.jpg", bytes_of(10, 5), kApril + kDay},             // 5
  };
}

std::string month_dir(std::int64_t mtime, MonthLayout layout) {
  const std::optional<CivilTime> t = platform().sys->sys_local_time(mtime);
  return kPhoneDir + month_folder(t.value_or(CivilTime{}), layout);
}

// True when name is the file's own name or a numbered form of it ("a (2).jpg").
bool name_fits(const std::string& name, const std::string& own) {
  if (name == own) return true;
  const std::size_t dot = own.rfind('.');
  const std::string base = own.substr(0, dot),
                    ext = dot == std::string::npos ? "" : own.substr(dot);
  if (name.size() < base.size() + ext.size() + 4 || name.compare(0, base.size(), base) != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  const std::string middle = name.substr(base.size(), name.size() - base.size() - ext.size());
  if (middle.size() < 4 || middle.compare(0, 2, " (") != 0 || middle.back() != ')') return false;
  return middle.find_first_not_of("0123456789", 2) == middle.size() - 1;
}

enum class Answer { none, saved, have, missing, error, gone };

const char* to_text(Answer a) {
  switch (a) {
    case Answer::none: return "none";
    case Answer::saved: return "SAVED";
    case Answer::have: return "HAVE";
    case Answer::missing: return "MISSING";
    case Answer::error: return "ERR";
    case Answer::gone: return "connection gone";
  }
  return "?";
}

// One connection: the server's command loop on its own thread, the phone on this one.
class Connection {
 public:
  Connection(const Digest& key, const PhoneEntry& phone, MonthLayout layout)
      : key_(key), signer_(key.data(), key.size()) {
    pair_ = make_socket_pair();
    Net& net = *os_platform().net;
    net.net_set_timeouts(pair_.server, kTimeoutMs);
    net.net_set_timeouts(pair_.client, kTimeoutMs);
    server_ = std::thread([this, &phone, layout] {
      {
        LineReader in(pair_.server);
        Session s;
        s.sock = pair_.server;
        s.in = &in;
        s.cfg = std::make_unique<ServerConfig>();
        s.cfg->folder = kPhotos;
        s.cfg->split_month = 1;
        s.cfg->month_layout = layout;
        s.phone = &phone;
        s.key = key_;
        s.received = load_received_list(phone.name);
        s.board = std::make_shared<Board>();
        s.placement = std::make_shared<std::mutex>();
        run_command_loop(s);
        end_received_list(s.received);  // as session_main does when the phone goes
      }
      // What the phone still sends is taken and dropped, so it never blocks on a full window.
      Net& os = *os_platform().net;
      os.net_shutdown_send(pair_.server);
      char sink[65536];
      while (os.net_recv(pair_.server, sink, sizeof sink, false) > 0) {
      }
    });
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return pair_.server.valid(); }

  // Offers f; with cut_at, sends the bytes up to there and hangs up.
  Answer offer(const PhoneFile& f, std::optional<std::size_t> cut_at = std::nullopt) {
    const std::string req = std::to_string(++request_);
    std::string line;
    append_command_line(line, "FILE", signer_, req, f.size_text(), std::to_string(f.mtime),
                        f.name_hex());
    if (!send(line)) return Answer::gone;
    std::optional<std::string> reply = read_line();
    if (!reply) return Answer::gone;
    if (*reply == have_line(req)) return Answer::have;
    if (reply->rfind("SEND ", 0) != 0)
      return reply->rfind("ERR ", 0) == 0 ? Answer::error : Answer::gone;
    const std::size_t from = std::stoull(reply->substr(5));
    if (from > f.bytes.size()) return Answer::error;
    const std::size_t to = cut_at ? std::min(*cut_at, f.bytes.size()) : f.bytes.size();
    std::string rest = f.bytes.substr(from, to - from);
    if (!cut_at) {
      // The digest line goes in the same send as the last bytes: two small sends in a row
      // would wait out the peer's delayed acknowledgement.
      Hmac digest(key_.data(), key_.size());
      SignedText prefix;
      digest.feed(prefix.data_prefix(req, f.size_text(), std::to_string(f.mtime), f.name_hex()));
      digest.feed(f.bytes.data(), f.bytes.size());
      const Digest d = digest.finish();
      rest += to_hex(d.data(), d.size()) + "\n";
    }
    if (!send(rest)) return Answer::gone;
    if (cut_at) {
      hang_up();
      return Answer::gone;
    }
    reply = read_line();
    if (!reply) return Answer::gone;
    if (*reply == "SAVED " + hmac_hex(key_.data(), key_.size(), "saved|" + req))
      return Answer::saved;
    return reply->rfind("ERR ", 0) == 0 ? Answer::error : Answer::gone;
  }

  Answer ask(const PhoneFile& f) {
    const std::string req = std::to_string(++request_);
    std::string line;
    append_command_line(line, "HAS", signer_, req, f.size_text(), std::to_string(f.mtime),
                        f.name_hex());
    if (!send(line)) return Answer::gone;
    const std::optional<std::string> reply = read_line();
    if (!reply) return Answer::gone;
    if (*reply == have_line(req)) return Answer::have;
    return *reply == "MISSING" ? Answer::missing : Answer::gone;
  }

  // Ends the phone's side and waits for the server's.
  void close() {
    if (closed_) return;
    closed_ = true;
    hang_up();
    if (server_.joinable()) server_.join();
    close_pair(pair_);
  }

 private:
  std::string have_line(const std::string& req) const {
    return "HAVE " + hmac_hex(key_.data(), key_.size(), "have|" + req);
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const long n = os_platform().net->net_send(pair_.client, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::optional<std::string> read_line() {
    std::string line;
    char c;
    while (os_platform().net->net_recv(pair_.client, &c, 1, false) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }
  void hang_up() {
    if (hung_up_) return;
    hung_up_ = true;
    os_platform().net->net_shutdown_send(pair_.client);
  }

  const Digest& key_;
  KeyedDigest signer_;
  SocketPair pair_;
  std::thread server_;
  int request_ = 0;
  bool hung_up_ = false;
  bool closed_ = false;
};

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform().crypto->crypto_open_provider();
    set_host_dirs({kDataDir, kConfigPath, kDataDir});
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 5 + 3);
  }

  Machine m_;
  ScopedPlatform use_{m_.record};
  Digest key_{};
  PhoneEntry phone_{"pixel", "p1", "k"};
  MonthLayout layout_ = MonthLayout::flat;
};

// What the phone was told about each file, before the cut.
using Told = std::vector<Answer>;

class SessionPowerCut : public PowerCutTest {
 protected:
  // Cuts the power after every step of the script, and checks each restart and a second
  // cut after the offers that follow it.
  void every_promise_holds();

  void SetUp() override {
    PowerCutTest::SetUp();
    files_ = phone_files();
    m_.fs.put_dir(kPhotos);
    m_.fs.put_dir(std::string(kDataDir) + "/state");
    m_.fs.put_file(kLogPath, kOldLogLine);
    m_.fs.put_file(kListPath, std::string(kOldKey) + "\n");
    fresh_ = m_.fs.disk();
  }

  // The session before the cut: the upload of big.mov breaks off and is resumed by the
  // second connection; a.jpg comes back once with the same bytes and once with others; HAS
  // asks about a file already saved. Stops where the power goes.
  Told run_script() {
    forget_durable_dirs();  // a new process
    Told told(files_.size(), Answer::none);
    auto note = [&](std::size_t i, Answer a) {
      if (a == Answer::saved || a == Answer::have) told[i] = a;
      return a != Answer::gone;
    };
    {
      Connection c(key_, phone_, layout_);
      if (!c.ok()) return told;
      if (note(0, c.offer(files_[0]))) c.offer(files_[1], 300000);
    }
    if (!m_.fs.powered()) return told;
    Connection c(key_, phone_, layout_);
    if (!c.ok()) return told;
    for (std::size_t i : {1, 2, 3, 4, 5}) {
      if (!note(i, c.offer(files_[i]))) return told;
    }
    note(0, c.ask(files_[0]));
    return told;
  }

  // Lines of the list file as its reader takes them: the complete lines before the first NUL.
  static std::vector<std::string> list_lines(const std::string& text) {
    std::vector<std::string> lines;
    const std::string searchable = text.substr(0, text.find('\0'));
    for (std::size_t at = 0, lf; (lf = searchable.find('\n', at)) != std::string::npos; at = lf + 1)
      lines.push_back(searchable.substr(at, lf - at));
    return lines;
  }

  // The files under final names: every file below the phone's folder but the partial ones.
  std::map<std::string, std::string> archive() const {
    std::map<std::string, std::string> out;
    for (auto& [path, bytes] : m_.fs.files_below(kPhoneDir)) {
      if (path.find("/.partial/") == std::string::npos) out[path] = bytes;
    }
    return out;
  }

  // Where file i stands in the archive: the paths in its month folder, under a name of its,
  // that hold its bytes.
  std::vector<std::string> copies_of(const std::map<std::string, std::string>& files,
                                     std::size_t i) const {
    std::vector<std::string> at;
    const std::string dir = month_dir(files_[i].mtime, layout_) + "/";
    for (const auto& [path, bytes] : files) {
      if (path.compare(0, dir.size(), dir) == 0 && bytes == files_[i].bytes &&
          name_fits(path.substr(dir.size()), files_[i].name))
        at.push_back(path);
    }
    return at;
  }

  // Every way the archive can break a promise, as text; empty when it keeps them all.
  std::string torn_or_foreign(const std::map<std::string, std::string>& files) const {
    std::string why;
    for (const auto& [path, bytes] : files) {
      bool sent = false;
      for (std::size_t i = 0; i < files_.size() && !sent; ++i) {
        const std::string dir = month_dir(files_[i].mtime, layout_) + "/";
        sent = path.compare(0, dir.size(), dir) == 0 && bytes == files_[i].bytes &&
               name_fits(path.substr(dir.size()), files_[i].name);
      }
      if (!sent) {
        why += path + " holds " + std::to_string(bytes.size()) +
               " bytes the phone did not send under that name; ";
      }
    }
    return why;
  }

  // The log reads: its first line is the earlier run's, and every line ends in a whole
  // stamped message (one the cut tore, or zeros, may come before it).
  static std::string log_problems(const std::string& log) {
    if (log.compare(0, std::string(kOldLogLine).size(), kOldLogLine) != 0)
      return "the log lost its first line";
    std::size_t at = 0;
    for (std::size_t end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
      std::string line;
      for (char c : log.substr(at, end - at)) {
        if (c != '\0') line.push_back(c);
      }
      bool stamped = false;
      for (std::size_t p = 0; p + 21 < line.size() && !stamped; ++p) {
        stamped = line[p + 4] == '-' && line[p + 7] == '-' && line[p + 10] == ' ' &&
                  line[p + 13] == ':' && line[p + 16] == ':' && line[p + 19] == ' ' &&
                  line[p + 20] == ' ';
      }
      if (!stamped) return "a log line without a stamped message: \"" + line + "\"";
    }
    return {};
  }

  // The power came back in one way: the promises before the phone offers anything again,
  // and after it has offered everything until all is SAVED or HAVE. The disk it leaves is
  // kept for a second cut (second_cut). Empty when every promise held, else what broke.
  std::string check_restart(const Told& told, const std::vector<std::string>& keys_before) {
    std::string why = promises_at_restart(told);
    why += offer_everything();
    why += promises_kept(keys_before);
    if (settled_seen_.insert(m_.fs.fingerprint()).second)
      settled_.push_back({m_.fs.disk(), m_.fs.trace()});
    return why;
  }

  // A second cut once everything was offered again: the first restart's disk is the durable
  // one now, so names moved or removed since (partial files put in place, duplicates
  // dropped) may come back beside the new ones.
  std::string check_second_cut(const PowerCutFs::Disk& settled, const CutImage& image,
                               const std::vector<std::string>& keys_before) {
    m_.fs.restart(settled, image);
    if (!second_cuts_.insert(m_.fs.fingerprint()).second) return {};
    std::string why = promises_at_restart(Told(files_.size(), Answer::saved));
    why += offer_everything();
    why += promises_kept(keys_before);
    return why;
  }

  // Before the phone offers anything: what it was told is saved is there, nothing under a
  // final name is torn or foreign, and the list kept its earlier line.
  std::string promises_at_restart(const Told& told) {
    std::string why;
    const std::map<std::string, std::string> first = archive();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (told[i] != Answer::none && copies_of(first, i).empty()) {
        why += "file " + std::to_string(i) + " (" + files_[i].name + ") was answered " +
               to_text(told[i]) + " but is not in " + month_dir(files_[i].mtime, layout_) + "; ";
      }
    }
    if (const std::string torn = torn_or_foreign(first); !torn.empty())
      why += "at the restart: " + torn;
    const ReceivedList loaded = load_received_list(phone_.name);
    if (!is_received(loaded, kOldKey)) why += "the received list lost its earlier line; ";
    return why;
  }

  // The server's start, then the phone offers everything until all is SAVED or HAVE (a
  // file whose partial file came back damaged is refused once, then sent again). told, when
  // given, gets each SAVED and HAVE.
  std::string offer_everything(Told* told = nullptr) {
    forget_durable_dirs();  // a new process
    sweep_stale_partials(kPhotos, platform().sys->sys_unix_now());
    std::vector<bool> done(files_.size(), false);
    for (int round = 0; round < 4 && std::find(done.begin(), done.end(), false) != done.end();
         ++round) {
      Connection c(key_, phone_, layout_);
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (done[i]) continue;
        const Answer a = c.offer(files_[i]);
        if (a == Answer::saved || a == Answer::have) {
          done[i] = true;
          if (told) (*told)[i] = a;
        }
        if (a == Answer::gone) break;
      }
    }
    std::string why;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!done[i]) why += "file " + std::to_string(i) + " was never saved again; ";
    }
    return why;
  }

  // Once everything was offered again: each file is there once and whole, the list names
  // only what is there, and list and log read.
  std::string promises_kept(const std::vector<std::string>& keys_before) {
    std::string why;
    const std::map<std::string, std::string> last = archive();
    if (const std::string torn = torn_or_foreign(last); !torn.empty())
      why += "after the offers: " + torn;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::vector<std::string> at = copies_of(last, i);
      if (at.size() != 1) {
        why += "file " + std::to_string(i) + " (" + files_[i].name + ") is in the archive " +
               std::to_string(at.size()) + " times; ";
      }
    }
    // The list names what is there, and what a cut tore off its end (a piece of a key
    // written before the cut, which the next append completed as a line).
    for (const std::string& line : list_lines(m_.fs.read(kListPath).value_or(""))) {
      bool known = line == kOldKey;
      for (std::size_t i = 0; i < files_.size() && !known; ++i) {
        known = line == files_[i].key() && !copies_of(last, i).empty();
      }
      for (const std::string& k : keys_before) {
        known = known || (line.size() < k.size() && k.compare(0, line.size(), line) == 0);
      }
      if (!known) why += "the received list names \"" + line + "\", which is not in the archive; ";
    }
    why += log_problems(m_.fs.read(kLogPath).value_or(""));
    return why;
  }

  std::vector<PhoneFile> files_;
  PowerCutFs::Disk fresh_;
  // The disks the offers after a restart left, with the steps that made them, and the
  // disks a second cut has been checked on.
  std::vector<std::pair<PowerCutFs::Disk, std::vector<std::string>>> settled_;
  std::set<std::size_t> settled_seen_;
  std::set<std::size_t> second_cuts_;
};

std::string told_text(const Told& told) {
  std::string s;
  for (std::size_t i = 0; i < told.size(); ++i) {
    s += std::to_string(i) + ":" + to_text(told[i]) + " ";
  }
  return s;
}

TEST_F(SessionPowerCut, EveryPromiseHoldsWhereverThePowerGoes) { every_promise_holds(); }

// Months in year folders: the year's folder is made, and made durable, before the month's.
TEST_F(SessionPowerCut, EveryPromiseHoldsWithMonthsInYearFolders) {
  layout_ = MonthLayout::year_month;
  every_promise_holds();
}

void SessionPowerCut::every_promise_holds() {
  // The whole script once, uncut: how many changing calls it makes, and that it works.
  const Told uncut = run_script();
  const std::int64_t total = m_.fs.ops();
  const std::vector<std::string> steps = m_.fs.trace();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    ASSERT_NE(uncut[i], Answer::none) << "file " << i << " was not saved without a cut";
  }

  std::vector<std::string> keys;
  for (const PhoneFile& f : files_) keys.push_back(f.key());
  std::set<std::pair<std::size_t, std::string>> seen;  // a disk and what the phone knew
  int failures = 0, restarts = 0;
  for (std::int64_t k = 0; k <= total && failures < 3; ++k) {
    m_.fs.restart(fresh_, kCutImages[2]);  // the world before the script, as it was
    m_.fs.cut_after(k);
    const Told told = run_script();
    const std::vector<std::string> trace = m_.fs.trace();
    const PowerCutFs::Disk at_cut = m_.fs.disk();
    for (const CutImage& image : kCutImages) {
      m_.fs.restart(at_cut, image);
      // The same disk with the same answers behind it comes back the same way: once is enough.
      if (!seen.insert({m_.fs.fingerprint(), told_text(told)}).second) continue;
      ++restarts;
      const std::string why = check_restart(told, keys);
      if (!why.empty()) {
        ++failures;
        std::string last;
        for (std::size_t t = trace.size() > 6 ? trace.size() - 6 : 0; t < trace.size(); ++t)
          last += "    " + trace[t] + "\n";
        ADD_FAILURE() << "power cut after step " << k << " of " << total << ", " << image.label
                      << "\n  the phone was told: " << told_text(told) << "\n  the last steps:\n"
                      << last << "  " << why;
      }
    }
  }
  // Then the second cuts, after the offers that followed each restart.
  failures = 0;
  for (const auto& [settled, trace] : settled_) {
    for (const CutImage& image : {kCutImages[0], kCutImages[5]}) {
      if (failures >= 3) break;
      const std::string why = check_second_cut(settled, image, keys);
      if (why.empty()) continue;
      ++failures;
      std::string last;
      for (std::size_t t = trace.size() > 8 ? trace.size() - 8 : 0; t < trace.size(); ++t)
        last += "    " + trace[t] + "\n";
      ADD_FAILURE() << "a second power cut, " << image.label
                    << ", after the offers that followed a restart; their last steps:\n"
                    << last << "  " << why;
    }
  }
  std::printf(
      "%lld steps, a cut after each of 0..%lld: %d distinct restarts checked, %zu more "
      "after a second cut\n",
      static_cast<long long>(total), static_cast<long long>(total), restarts, second_cuts_.size());
  if (::testing::Test::HasFailure()) {
    std::string all;
    for (const std::string& s : steps) all += "  " + s + "\n";
    std::printf("the uncut run's steps:\n%s", all.c_str());
  }
}

// Once the sessions have ended, their appends to the list are durable: a power cut then
// takes no line of it, so no phone sends again what it was told is saved.
TEST_F(SessionPowerCut, TheListKeepsEverySaveOnceItsSessionEnded) {
  const Told told = run_script();
  const PowerCutFs::Disk at_end = m_.fs.disk();
  for (const CutImage& image : kCutImages) {
    SCOPED_TRACE(image.label);
    m_.fs.restart(at_end, image);
    const ReceivedList loaded = load_received_list(phone_.name);
    EXPECT_TRUE(is_received(loaded, kOldKey));
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (told[i] != Answer::saved) continue;
      EXPECT_TRUE(is_received(loaded, files_[i].key()))
          << "file " << i << " (" << files_[i].name << ") was SAVED but the list lost it";
    }
  }
}

// A crash, then a power cut: the process is killed after a step (its disk stays as the
// code saw it, nothing more durable), a new one starts on what it left and the phone offers
// everything again, and the power goes after a step of that second run. What either run
// told the phone must come back, though the second run found the first one's folders
// standing and did not make them. Every crash position is tried; of the second run's steps
// each crash tries the last (everything offered again) and one more, spread so that the
// crashes together cover the second run's length.
TEST_F(SessionPowerCut, ACrashThenAPowerCutLosesNothingConfirmed) {
  run_script();
  const std::int64_t total = m_.fs.ops();
  std::vector<std::string> keys;
  for (const PhoneFile& f : files_) keys.push_back(f.key());
  const CutImage images[] = {kCutImages[0], kCutImages[1], kCutImages[5]};

  std::set<std::pair<std::size_t, std::string>> seen;
  int failures = 0, restarts = 0;
  for (std::int64_t k = 0; k <= total && failures < 3; ++k) {
    m_.fs.restart(fresh_, kCutImages[2]);
    m_.fs.cut_after(k);
    const Told first = run_script();
    m_.fs.crash();
    const PowerCutFs::Disk crashed = m_.fs.disk();

    // The second run whole: a crash alone blocks nothing and loses nothing. The power cut
    // after its last step finds the disk it leaves.
    Told whole = first;
    std::string why = offer_everything(&whole);
    why += promises_kept(keys);
    if (!why.empty()) {
      ++failures;
      ADD_FAILURE() << "a crash after step " << k << " of " << total
                    << ", then a second run: " << why;
      continue;
    }
    const std::int64_t second = m_.fs.ops();
    struct Cut {
      std::int64_t after;
      Told told;
      std::vector<std::string> trace;
      PowerCutFs::Disk disk;
    };
    std::vector<Cut> cuts;
    cuts.push_back({second, whole, m_.fs.trace(), m_.fs.disk()});
    if (second > 0) {
      const std::int64_t j = (k * 37) % second;
      m_.fs.crash(crashed);
      m_.fs.cut_after(j);
      Told told = first;
      offer_everything(&told);
      cuts.push_back({j, told, m_.fs.trace(), m_.fs.disk()});
    }
    for (const Cut& cut : cuts) {
      for (const CutImage& image : images) {
        m_.fs.restart(cut.disk, image);
        if (!seen.insert({m_.fs.fingerprint(), told_text(cut.told)}).second) continue;
        ++restarts;
        why = promises_at_restart(cut.told);
        why += offer_everything();
        why += promises_kept(keys);
        if (why.empty()) continue;
        ++failures;
        std::string last;
        for (std::size_t t = cut.trace.size() > 6 ? cut.trace.size() - 6 : 0; t < cut.trace.size();
             ++t)
          last += "    " + cut.trace[t] + "\n";
        ADD_FAILURE() << "a crash after step " << k << " of " << total
                      << ", then a power cut after step " << cut.after << " of " << second
                      << " of the second run, " << image.label
                      << "\n  the phone was told: " << told_text(cut.told)
                      << "\n  the second run's last steps:\n"
                      << last << "  " << why;
      }
    }
  }
  std::printf(
      "a crash after each of 0..%lld steps, then a power cut: %d distinct restarts checked\n",
      static_cast<long long>(total), restarts);
}

// Pairing a phone rewrites the configuration through a temporary file and a replace (or,
// for the first one, a move to its name). Wherever the power goes, what comes back is the
// configuration before or after, whole; and pairing again on it leaves a whole one too.
TEST_F(PowerCutTest, PairingLeavesTheOldOrTheNewConfiguration) {
  const std::string old_text =
      "folder = /photos\nsplit_month = yes\n\n[phone pixel]\nid = p1\nkey = k\n";
  const PowerCutFs::Disk bare = m_.fs.disk();
  int restarts = 0, left_in_the_way = 0;
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "replacing the configuration" : "writing the first configuration");
    m_.fs.restart(bare, kCutImages[0]);
    m_.fs.put_dir(kDataDir);
    if (existed) m_.fs.put_file(kConfigPath, old_text);
    const PowerCutFs::Disk start = m_.fs.disk();
    m_.crypto.reset();
    const AddPhoneResult uncut = add_phone("moto");
    ASSERT_TRUE(uncut.ok) << uncut.error;
    const std::optional<std::string> new_text = m_.fs.read(kConfigPath);
    ASSERT_TRUE(new_text.has_value());
    const std::int64_t total = m_.fs.ops();

    std::set<std::size_t> seen;
    for (std::int64_t k = 0; k <= total; ++k) {
      m_.fs.restart(start, kCutImages[0]);
      m_.fs.cut_after(k);
      m_.crypto.reset();
      add_phone("moto");
      const std::vector<std::string> trace = m_.fs.trace();
      const PowerCutFs::Disk at_cut = m_.fs.disk();
      for (const CutImage& image : kCutImages) {
        m_.fs.restart(at_cut, image);
        if (!seen.insert(m_.fs.fingerprint()).second) continue;
        ++restarts;
        const std::optional<std::string> now = m_.fs.read(kConfigPath);
        const bool is_new = now == new_text;
        const bool is_old = existed ? now == old_text : !now.has_value();
        std::string last;
        for (const std::string& t : trace) last += "    " + t + "\n";
        if (!is_new && !is_old) {
          ADD_FAILURE() << "power cut after step " << k << " of " << total << ", " << image.label
                        << ": the configuration is " << (now ? "\"" + *now + "\"" : "missing")
                        << "\n  the steps:\n"
                        << last;
          continue;
        }
        // Pairing again works on what came back, or refuses and changes nothing.
        const AddPhoneResult again = add_phone("nokia");
        ServerConfig cfg;
        const bool loaded = load_config(cfg, ConfigFindings::quiet);
        std::set<std::string> names;
        for (int i = 0; i < cfg.phone_count; ++i) names.insert(cfg.phones[i].name);
        std::set<std::string> want;
        if (existed) want.insert("pixel");
        if (is_new) want.insert("moto");
        if (again.ok) {
          want.insert("nokia");
          EXPECT_TRUE(loaded);
          EXPECT_EQ(names, want) << "pairing again after step " << k << ", " << image.label;
        } else {
          ++left_in_the_way;
          EXPECT_EQ(m_.fs.read(kConfigPath), now)
              << "a refused pairing after step " << k << ", " << image.label << ": " << again.error;
        }
      }
    }
  }
  std::printf("%d distinct restarts checked; pairing again refused in %d of them\n", restarts,
              left_in_the_way);
}

}  // namespace
}  // namespace qn::test
