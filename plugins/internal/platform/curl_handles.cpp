/*
 * Turns libcurl's failure codes into Error values and grows a header list. The CurlError overloads
 * choose a text and a kind, then share WithContext, which wraps only when a context is given.
 */
#include "curl_handles.hpp"

#include <cstring>

namespace platform::detail {

bool HeaderList::Append(const std::string& line) {
  // A failed append returns null and leaves the old list intact, so list_ must keep its value to
  // go on owning the earlier lines.
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (next == nullptr) return false;
  list_ = next;
  return true;
}

namespace {

Error WithContext(std::string_view context, std::string text, ErrorKind kind) {
  Error root(std::move(text), kind);
  if (context.empty()) return root;
  return Error::Wrap(context, std::move(root));
}

}  // namespace

Error CurlError(std::string_view context, CURLcode code, const char* error_buffer) {
  std::string text;
  if (error_buffer != nullptr) text.assign(error_buffer, strnlen(error_buffer, CURL_ERROR_SIZE));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Also covers a buffer that was empty or held only line ends.
  if (text.empty()) text = curl_easy_strerror(code);
  const ErrorKind kind =
      code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kOther;
  return WithContext(context, std::move(text), kind);
}

Error CurlError(std::string_view context, CURLMcode code) {
  return WithContext(context, curl_multi_strerror(code), ErrorKind::kOther);
}

Error CurlError(std::string_view context, CURLUcode code) {
  return WithContext(context, curl_url_strerror(code), ErrorKind::kOther);
}

}  // namespace platform::detail
