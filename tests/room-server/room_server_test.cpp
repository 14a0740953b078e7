// The real room-server process over real sockets on loopback.
#include "test_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using json = nlohmann::json;
using tn::test::RoomClient;

constexpr auto kWait = std::chrono::seconds(20);

// room-server as a child process with its stdout and stderr read line by line.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      static std::string exe = ROOM_SERVER_EXE;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The next stdout line, or nullopt at end of output or after the timeout.
  std::optional<std::string> line(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      std::array<char, 4096> chunk{};
      const auto n = read(out_, chunk.data(), chunk.size());
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  // Skips lines until one starts with `prefix`; returns it.
  std::optional<std::string> lineStartingWith(const std::string& prefix) {
    for (;;) {
      auto l = line();
      if (!l || l->rfind(prefix, 0) == 0) return l;
      seen_.push_back(*l);
    }
  }
  std::string url() {
    const auto l = lineStartingWith("listening on ");
    if (!l) return {};
    return "ws://" + l->substr(std::string("listening on ").size()) + "/";
  }
  void signal(int sig) { kill(pid_, sig); }
  // Exit status, or -1 when it did not end within the timeout (or died of a signal).
  int wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }
  std::string errors() {
    std::string all;
    std::array<char, 4096> chunk{};
    ssize_t n = 0;
    while ((n = read(err_, chunk.data(), chunk.size())) > 0) all.append(chunk.data(), static_cast<std::size_t>(n));
    return all;
  }
  std::vector<std::string> allLines() {
    while (auto l = line(std::chrono::milliseconds(0))) seen_.push_back(*l);
    return seen_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::vector<std::string> seen_;
};

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const json kCreate = {{"type", "create"}, {"code", "12345-67890"}, {"hostKey", kKey}, {"name", "Hana"}};
const json kJoin = {{"type", "join"}, {"code", "12345-67890"}, {"name", "Gus"}};

tn::net::binary relayPacket(std::uint32_t to, std::size_t size = 1000) {
  tn::net::binary p(size, std::byte{0x5a});
  for (std::size_t i = 0; i < 4 && i < size; ++i) p[i] = static_cast<std::byte>((to >> (8 * i)) & 0xff);
  return p;
}

std::uint32_t leId(const tn::net::binary& p) {
  std::uint32_t id = 0;
  for (int i = 3; i >= 0; --i) id = (id << 8) | std::to_integer<std::uint32_t>(p[static_cast<std::size_t>(i)]);
  return id;
}

}  // namespace

TEST(RoomServer, TwoMembersTalkWhileABadClientMisbehaves) {
  ServerProcess server({"--ice-server", "turn:127.0.0.1:3478,user,pa,ss"});
  const std::string url = server.url();
  ASSERT_FALSE(url.empty()) << server.errors();

  RoomClient host(url);
  ASSERT_TRUE(host.waitOpen());
  host.send(kCreate);
  const auto hw = host.nextJson();
  ASSERT_TRUE(hw);
  ASSERT_EQ(hw->at("type"), "welcome") << hw->dump();
  const auto hostId = hw->at("id").get<std::uint32_t>();
  EXPECT_EQ(hw->at("host"), hostId);
  EXPECT_EQ(hw->at("iceServers"), json::parse(R"([{"urls":["turn:127.0.0.1:3478"],"username":"user","credential":"pa,ss"}])"));

  RoomClient guest(url);
  ASSERT_TRUE(guest.waitOpen());
  guest.send(kJoin);
  const auto gw = guest.nextJson();
  ASSERT_TRUE(gw);
  ASSERT_EQ(gw->at("type"), "welcome") << gw->dump();
  const auto guestId = gw->at("id").get<std::uint32_t>();
  EXPECT_EQ(gw->at("host"), hostId);
  EXPECT_EQ(gw->at("members").size(), 2u);
  const auto roster = host.nextOfType("roster");
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->at("members").size(), 2u);

  // The bad client: junk of every kind, answered or dropped, never fatal to others.
  RoomClient bad(url);
  ASSERT_TRUE(bad.waitOpen());
  bad.sendRaw("{{{{not json");
  bad.sendRaw(std::string(70000, 'x'));
  bad.sendBinary(relayPacket(guestId));  // not admitted
  bad.sendBinary(relayPacket(guestId, 1001));
  bad.send({{"type", "create"}, {"code", "12345-67890"}, {"hostKey", std::string(64, 'f')}, {"name", "Eve"}});
  bad.send({{"type", "signal"}, {"to", guestId}, {"candidate", {{"candidate", "x"}}}});
  for (const char* expected : {"Malformed message.", "Message too large.", "This room code belongs to another host.",
                               "Not in a room."}) {
    const auto e = bad.nextJson();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->at("message"), expected) << e->dump();
  }

  // Meanwhile the room works: signal, relay with the id rewritten, chat echo.
  guest.send({{"type", "signal"}, {"to", hostId}, {"relayKey", std::string(44, 'A')}});
  const auto sig = host.nextOfType("signal");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->at("from"), guestId);
  EXPECT_EQ(sig->at("relayKey"), std::string(44, 'A'));

  host.sendBinary(relayPacket(guestId));
  const auto relayed = guest.nextBinary();
  ASSERT_TRUE(relayed);
  ASSERT_EQ(relayed->size(), 1000u);
  EXPECT_EQ(leId(*relayed), hostId);
  EXPECT_EQ((*relayed)[999], std::byte{0x5a});

  guest.send({{"type", "chat"}, {"text", "hi"}});
  for (RoomClient* c : {&host, &guest}) {
    const auto chat = c->nextOfType("chat");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->at("text"), "hi");
    EXPECT_EQ(chat->at("name"), "Gus");
  }

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_TRUE(host.waitClosed());
  EXPECT_TRUE(guest.waitClosed());
  const auto lines = server.allLines();
  for (const char* event : {"create ", "join ", "refuse ", "drop ", "closed ", "stopping on SIGTERM"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(event, 0) == 0; }))
        << "no line starting with " << event;
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    EXPECT_EQ(l.find(std::string(64, 'f')), std::string::npos) << l;
  }
}

TEST(RoomServer, OptionsReachTheWelcome) {
  struct Case {
    std::vector<std::string> args;
    const char* welcome;  // the fields these options decide
  };
  const std::vector<Case> cases{
      {{}, R"({"relayAvailable":true,"voiceTransport":"auto","iceTransportPolicy":"all","iceServers":[]})"},
      {{"--no-relay"}, R"({"relayAvailable":false,"voiceTransport":"auto","iceTransportPolicy":"all","iceServers":[]})"},
      {{"--relay-only", "--ice-policy", "relay", "--ice-server", "stun:127.0.0.1:19302"},
       R"({"relayAvailable":true,"voiceTransport":"relay","iceTransportPolicy":"relay",
           "iceServers":[{"urls":["stun:127.0.0.1:19302"],"username":"","credential":""}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.welcome);
    ServerProcess server(c.args);
    const std::string url = server.url();
    ASSERT_FALSE(url.empty()) << server.errors();
    RoomClient host(url);
    ASSERT_TRUE(host.waitOpen());
    host.send(kCreate);
    const auto w = host.nextJson();
    ASSERT_TRUE(w);
    const json expected = json::parse(c.welcome);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(w->at(key), value) << key;
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0);
  }
}

TEST(RoomServer, BadUsageExitsWith2) {
  const std::vector<std::vector<std::string>> cases{
      {"--bogus"},        {"--port"},          {"--port", "x"},       {"--port", "70000"},
      {"--cert", "c.pem"}, {"--key", "k.pem"}, {"--no-relay", "--relay-only"},
      {"--ice-policy", "sometimes"}, {"--ice-server", ""}, {"--ice-server", "stun:h:1,useronly"},
  };
  for (const auto& args : cases) {
    ServerProcess server(args);
    EXPECT_EQ(server.wait(), 2) << args.front();
    EXPECT_FALSE(server.errors().empty()) << args.front();
  }
}

TEST(RoomServer, ServesWssWithItsCertificate) {
  const auto dir = std::filesystem::temp_directory_path() / ("tn-room-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  const std::string cmd = std::string(TN_OPENSSL_EXE) +
                          " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  ServerProcess server({"--cert", cert, "--key", key});
  std::string url = server.url();
  ASSERT_FALSE(url.empty()) << server.errors();
  url.replace(0, 2, "wss");
  tn::net::WebSocketConfiguration config;
  config.caCertificatePemFile = cert;
  RoomClient host(url, config);
  ASSERT_TRUE(host.waitOpen());
  host.send(kCreate);
  const auto w = host.nextJson();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->at("type"), "welcome");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  std::filesystem::remove_all(dir);
}
