// Move-only owners of libcurl handles, and the one place where libcurl's error codes become
// Errors. Internal to the platform library (URL and HTTP code).
//
// Thread safety: a handle is used by one thread at a time (libcurl's own rule).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace platform::detail {

struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct ShareCleanup {
  void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};
struct UrlCleanup {
  void operator()(CURLU* h) const noexcept { curl_url_cleanup(h); }
};
struct CurlFree {
  void operator()(char* p) const noexcept { curl_free(p); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using CurlString = std::unique_ptr<char, CurlFree>;  // a string that libcurl allocated

// A curl_slist of header lines.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  // Appends a copy of `line`; false when libcurl could not allocate.
  [[nodiscard]] bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// "<context>: <text>" for a failed transfer: the text of the transfer's CURLOPT_ERRORBUFFER when
// it holds one, else libcurl's text for `code`. Kind kDeadlineExceeded for a libcurl time-out.
// An empty context gives the text alone.
Error CurlError(std::string_view context, CURLcode code, const char* error_buffer = nullptr);
Error CurlError(std::string_view context, CURLMcode code);
Error CurlError(std::string_view context, CURLUcode code);

}  // namespace platform::detail
