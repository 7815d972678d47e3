/*
 * Binds the generic JSON-line functions to the router's dead-letter path, label and limits.
 * setAside adds the delivery id to the error, so a failure names the incident that could not be
 * kept.
 */
#include "pelvane/router/dead_letters.hpp"

#include <string>
#include <utility>

namespace router {

using platform::Error;

platform::Status setAside(const Router& router, const DeadLetter& letter) {
  const std::string context = "set aside " + letter.DeliveryID;
  if (router.DeadLetterPath.empty()) return platform::Fail(context + ": no dead-letter file");
  if (platform::Status st = sidecar::AppendJSONLine(router.DeadLetterPath, kDeadLetterLabel, letter,
                                                    kDeadLetterLimits);
      !st) {
    return platform::Fail(Error::Wrap(context, std::move(st).error()));
  }
  return {};
}

platform::Result<std::vector<std::string>> readDeadLetters(const Router& router) {
  // Reads under the limits that setAside appends with, so a file filled by it up to the limit can
  // still be read.
  return sidecar::ReadLines(router.DeadLetterPath, kDeadLetterLabel, kDeadLetterLimits);
}

platform::Status replaceDeadLetters(const Router& router, const std::vector<std::string>& lines) {
  return sidecar::ReplaceLines(router.DeadLetterPath, kDeadLetterLabel, lines);
}

}  // namespace router
