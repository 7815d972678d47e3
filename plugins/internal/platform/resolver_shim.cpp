// The getaddrinfo shim described in resolver_testing.hpp.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/resolver_testing.hpp"

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// Goes up before the "start" note and down after the "end" note, so a lookup whose delay is
// running is counted whenever its "start" line is in the log.
std::atomic<int> pending{0};

GetAddrInfo Real() {
  // RTLD_NEXT searches only the objects after this one; a plain lookup could find the getaddrinfo
  // below, which would then call itself without end.
  static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

// `name` in lower case without a trailing dot when it lies under the test domain, else empty.
std::string TestName(const char* name) {
  if (name == nullptr) return {};
  std::string n(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading dot limits the match to names below the domain: "a.pelvane.test" matches, while
  // "pelvane.test" and "xpelvane.test" go to the real lookup.
  const std::string suffix = std::string(".") + kTestDomain;
  return n.ends_with(suffix) ? n : std::string();
}

// The delay that the first label asks for ("slow2500." is 2500 ms), else 0.
long DelayMs(std::string_view name) {
  if (!name.starts_with("slow")) return 0;
  // In "slow2500.pelvane.test" the dot is at 8, so this takes 4 characters from index 4: "2500".
  // TestName's suffix guarantees that there is a dot.
  const std::string digits(name.substr(4, name.find('.') - 4));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atol(digits.c_str());
}

void Note(const char* what, const std::string& name) {
  const char* path = std::getenv("RESOLVER_SHIM_LOG");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(what) + " " + name + "\n";
  (void)!::write(fd, line.data(), line.size());  // one write: lines of threads never mix
  ::close(fd);
}

}  // namespace

extern "C" int ResolverShimPending() { return pending.load(); }

// A null `node` gives an empty TestName and so takes the real path too.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  const GetAddrInfo real = Real();
  if (real == nullptr) return EAI_SYSTEM;
  const std::string name = TestName(node);
  if (name.empty()) return real(node, service, hints, res);
  if (const long delay = DelayMs(name); delay > 0) {
    ++pending;
    Note("start", name);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Note("end", name);
    --pending;
  }
  // A copy, because the caller's hints are const. AI_NUMERICHOST has the real function parse the
  // address without a lookup, and the caller's family, socket type and service still apply.
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  numeric.ai_flags &= ~AI_CANONNAME;
  return real("127.0.0.1", service, &numeric, res);
}
