// The least memory and start-up any process built on the system's libcurl pays: initialise
// libcurl, GET one URL, throw the body away, exit. No C++ runtime, no threads, no other library.
// bench/compare.py measures it beside pelvane, so that pelvane's peak resident set can be read
// against the part of it that the shared libraries alone account for.
//
//   libcurl_floor URL   (exit status 1 when the transfer fails or the answer is not 2xx)
#include <curl/curl.h>

#include <cstddef>
#include <cstdio>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: libcurl_floor URL\n", stderr);
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return 1;
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  if (code != CURLE_OK) {
    std::fprintf(stderr, "libcurl_floor: %s\n", curl_easy_strerror(code));
    return 1;
  }
  return 0;
}
