// Process-level fault tests: the pelvane executable against a state directory that fills up or
// turns read-only, TLS peers that fail verification, a Zanth server that goes away in the middle of
// a clip, and a detection id with a line break. Every run carries distinctive tokens and URL
// passwords, none of which may reach the log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"
#include "platform/tls_testing.hpp"

namespace service {
namespace {

using namespace service::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kZanthToken = "zt-9c41e7f2aa";
constexpr const char* kDestinationToken = "dt-3b58d06e1c";
constexpr const char* kZanthCredentials = "zuser:zpw-71d4c9e0@";
constexpr const char* kDestinationCredentials = "duser:dpw-e6a2f813@";
// Everything that must never be logged: the tokens, the passwords, and both user:password pairs in
// base64, as Basic authorization would carry them.
constexpr const char* kSecrets[] = {
    kZanthToken,    kDestinationToken,          "zpw-71d4c9e0",
    "dpw-e6a2f813", "enVzZXI6enB3LTcxZDRjOWUw", "ZHVzZXI6ZHB3LWU2YTJmODEz",
};

// "http://127.0.0.1:<port>..." with `credentials` put before the host.
std::string WithCredentials(const std::string& url, const std::string& credentials) {
  const std::size_t at = url.find("://") + 3;
  return url.substr(0, at) + credentials + url.substr(at);
}

void ExpectNoSecret(const std::string& log) {
  for (const char* secret : kSecrets) EXPECT_THAT(log, Not(HasSubstr(secret)));
}

// The index of the first record with `msg` whose err holds `part`, or -1.
long FindRecord(const std::vector<Record>& records, const std::string& msg,
                const std::string& part) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].msg == msg && records[i].err.find(part) != std::string::npos) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

class ServiceFaultTest : public PelvaneProcessTest {
 protected:
  // A working configuration against the fakes, with tokens and passwords in both URLs.
  std::map<std::string, std::string> SecretEnv(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = Env({
        {"ZANTH_BASE_URL", WithCredentials(zanth_.Url(), kZanthCredentials)},
        {"ZANTH_API_TOKEN", kZanthToken},
        {"DESTINATION_URL", WithCredentials(destination_.Url(), kDestinationCredentials)},
        {"DESTINATION_TOKEN", kDestinationToken},
        {"POLL_SECONDS", "1"},
    });
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
};

// ---- A state directory on a file system that is full or read-only ----

// A small tmpfs at `dir`, mounted in a private user and mount namespace so that no privilege is
// needed and nothing outside the test sees it. A holder process keeps the namespace alive until
// the destructor closes its standard input; pelvane joins the namespace through nsenter, and the
// test reaches the files through /proc/<holder>/root.
class TmpfsNamespace {
 public:
  explicit TmpfsNamespace(const fs::path& dir) : dir_(dir) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args = {
        "/usr/bin/unshare",
        "-r",
        "-m",
        "sh",
        "-c",
        "mount -t tmpfs -o size=64k tmpfs \"$1\" && echo mounted && exec cat",
        "sh",
        dir.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    const bool spawned = posix_spawn(&holder_, argv[0], &actions, nullptr, argv.data(), envp) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    holder_stdin_ = in[1];
    if (!spawned) {
      holder_ = -1;
      close(out[0]);
      return;
    }
    std::string said;
    char buf[256];
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    while (said.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    mounted_ = said == "mounted\n" && access("/usr/bin/nsenter", X_OK) == 0;
    if (!mounted_) failure_ = said;
  }
  ~TmpfsNamespace() {
    close(holder_stdin_);
    if (holder_ > 0) waitpid(holder_, nullptr, 0);
  }

  bool Mounted() const { return mounted_; }
  const std::string& Failure() const { return failure_; }
  // The mounted directory as the test sees it.
  fs::path View() const {
    return fs::path("/proc") / std::to_string(holder_) / "root" / dir_.relative_path();
  }
  // A command prefix that runs its last argument inside the namespace.
  std::vector<std::string> Enter() const {
    return {"/usr/bin/nsenter",      "-t", std::to_string(holder_), "-U", "-m",
            "--preserve-credentials"};
  }
  // Runs `command` inside the namespace; true when it exited with status 0.
  bool Run(std::vector<std::string> command) const {
    std::vector<std::string> args = Enter();
    args.insert(args.end(), command.begin(), command.end());
    return platform::tlstest::Run(args);
  }

 private:
  fs::path dir_;
  pid_t holder_ = -1;
  int holder_stdin_ = -1;
  bool mounted_ = false;
  std::string failure_;
};

// Fills the file system of `dir` with the file `dir`/filler until a write fails.
void Fill(const fs::path& dir) {
  const int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const std::string byte(1, 'f');
  while (write(fd, byte.data(), 1) > 0) {
  }
  close(fd);
}

TEST_F(ServiceFaultTest, FullOrReadOnlyStateDirectoryRepeatsTheIncidentsUntilASaveSucceeds) {
  struct Case {
    const char* name;
    std::function<void(const TmpfsNamespace&)> fault;
    std::function<void(const TmpfsNamespace&)> repair;
    const char* save_error;  // the start of the "save cursor" text
    const char* cause;
  } cases[] = {
      {"full", [](const TmpfsNamespace& ns) { Fill(ns.View()); },
       [](const TmpfsNamespace& ns) { fs::remove(ns.View() / "filler"); },
       R"("encode cursor: write )", "No space left on device"},
      {"read-only",
       [this](const TmpfsNamespace& ns) {
         ASSERT_TRUE(ns.Run({"/bin/mount", "-o", "remount,ro", state_.string()}));
       },
       [this](const TmpfsNamespace& ns) {
         ASSERT_TRUE(ns.Run({"/bin/mount", "-o", "remount,rw", state_.string()}));
       },
       R"("create cursor file: )", "Read-only file system"},
  };
  int next_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(state_);
    TmpfsNamespace ns(state_);
    if (!ns.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs in a user namespace: " << ns.Failure();
    const fs::path cursor_file = ns.View() / "cursor.json";
    ASSERT_TRUE(router::SaveCursor(cursor_file.string(),
                                   router::NewCursor(kCamera, "", 1000 * next_id + 500)));
    const auto saved = [&] {
      platform::Result<router::Cursor> cur =
          router::LoadCursor(cursor_file.string(), kCamera, "", 0);
      return cur ? std::to_string(cur->FromMS) + "/" + cur->AfterID : cur.error().Message();
    };
    const std::size_t delivered_before = destination_.Deliveries().size();
    const std::size_t feed_before = zanth_.FeedRequests().size();

    Pelvane pelvane(SecretEnv(), ns.Enter());
    ASSERT_TRUE(Eventually([&] { return zanth_.FeedRequests().size() > feed_before; }))
        << pelvane.Stderr();
    c.fault(ns);
    const std::string first = std::to_string(++next_id), second = std::to_string(++next_id);
    zanth_.Add(first, 1000 * next_id - 1000);
    zanth_.Add(second, 1000 * next_id);

    ASSERT_TRUE(Eventually([&] {
      return FindRecord(pelvane.Records(), R"("save cursor")", c.cause) >= 0;
    })) << pelvane.Stderr();
    c.repair(ns);
    const std::string want = std::to_string(1000 * next_id) + "/" + second;
    ASSERT_TRUE(Eventually([&] { return saved() == want; })) << saved() << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());

    // Every failed pass delivered both incidents; the pass after the repair delivered them again.
    std::vector<std::string> delivered = destination_.Deliveries();
    delivered.erase(delivered.begin(), delivered.begin() + static_cast<long>(delivered_before));
    ASSERT_GE(delivered.size(), 4u);
    EXPECT_EQ(0u, delivered.size() % 2);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      EXPECT_EQ(Delivery(i % 2 == 0 ? first : second), delivered[i]);
    }

    // Each failed pass: "save cursor", then "poll" with the same text.
    const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
    ASSERT_EQ(delivered.size() - 2, records.size()) << pelvane.Stderr();
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
      EXPECT_EQ(R"("save cursor")", records[i].msg);
      EXPECT_THAT(records[i].err, StartsWith(c.save_error));
      EXPECT_THAT(records[i].err, HasSubstr(c.cause));
      EXPECT_EQ("poll", records[i + 1].msg);
      EXPECT_EQ(records[i].err, records[i + 1].err);
    }
    ExpectNoSecret(pelvane.Stderr());

    // No temporary file was left behind.
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(ns.View())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(std::vector<std::string>{"cursor.json"}, names);
  }
}

// ---- Cheap failures, with secrets in the configuration ----

TEST_F(ServiceFaultTest, FailuresAreLoggedWithoutTokensOrPasswordsAndSendNothingTooFar) {
  platform::tlstest::Certificates certs;
  ASSERT_TRUE(certs.Make(dir_)) << "the openssl command could not make test certificates";
  platform::tlstest::TlsServer self_signed(certs.self_signed);
  int next_id = 0;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void()> fault;  // after the first poll
    const char* msg;
    std::vector<const char*> err_parts;
    std::function<void()> repair;
  } cases[] = {
      {"Zanth server with a self-signed certificate",
       {{"ZANTH_BASE_URL", self_signed.Url("", kZanthCredentials)}},
       {},
       "poll",
       {R"("fetch detections: )", "certificate"},
       {}},
      {"destination with a self-signed certificate",
       {{"DESTINATION_URL", self_signed.Url("/hook", kDestinationCredentials)}},
       [&] { zanth_.Add(std::to_string(++next_id), NowMS()); },
       "poll",
       {R"("deliver incident: )", "certificate"},
       {}},
      {"Zanth server gone mid-clip",
       {},
       [&] {
         zanth_.CutClipsAfter(20000);
         zanth_.Add(std::to_string(++next_id), NowMS());
       },
       "poll",
       {R"("deliver incident: )", "stream clip: "},
       [&] { zanth_.CutClipsAfter(std::nullopt); }},
      {"line break in a detection id",
       {},
       [&] { zanth_.Add(std::to_string(++next_id) + "\r\nX-Injected: yes", NowMS()); },
       "poll",
       {R"("detection \")", R"(\\r\\nX-Injected: yes\": id must be a positive integer string")"},
       {}},
      {"state directory replaced by a file",
       {},
       [&] {
         fs::remove_all(state_);
         std::ofstream(state_) << "not a directory";
         zanth_.Add(std::to_string(++next_id), NowMS());
       },
       R"("save cursor")",
       {R"("create cursor directory: )", "Not a directory"},
       [&] { fs::remove(state_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start at the present, past the detections of the cases before.
    fs::remove_all(state_);
    ASSERT_TRUE(router::SaveCursor((state_ / "cursor.json").string(),
                                   router::NewCursor(kCamera, "", NowMS())));
    const std::size_t delivered_before = destination_.Deliveries().size();
    const int clips_before = zanth_.ClipRequests();
    const std::size_t feed_before = zanth_.FeedRequests().size();
    Pelvane pelvane(SecretEnv(c.env));
    if (c.fault) {
      ASSERT_TRUE(Eventually([&] { return zanth_.FeedRequests().size() > feed_before; }))
          << pelvane.Stderr();
      c.fault();
    }
    ASSERT_TRUE(Eventually([&] {
      const std::vector<Record> records = pelvane.Records();
      const long at = FindRecord(records, c.msg, c.err_parts.front());
      return at >= 0 && std::all_of(c.err_parts.begin(), c.err_parts.end(), [&](const char* p) {
               return records[static_cast<std::size_t>(at)].err.find(p) != std::string::npos;
             });
    })) << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    if (c.repair) c.repair();
    ExpectNoSecret(pelvane.Stderr());

    const std::vector<std::string> delivered = destination_.Deliveries();
    if (std::string(c.msg) == "poll") {
      // The failed detection never reached the destination as a whole incident.
      EXPECT_EQ(delivered_before, delivered.size());
    }
    if (std::string(c.name).starts_with("line break")) {
      EXPECT_EQ(clips_before, zanth_.ClipRequests());  // refused before its clip is fetched
    }
  }
  // Nothing got through either TLS handshake.
  EXPECT_GE(self_signed.Connections(), 2);
  EXPECT_EQ(0, self_signed.ReceivedBytes());
}

}  // namespace
}  // namespace service
