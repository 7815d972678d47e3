#include "pelvane/router/dead_letters.hpp"

#include <set>
#include <string>
#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace router {

using platform::Error;

platform::Status setAside(const Router& router, const DeadLetter& letter) {
  const std::string context = "set aside " + letter.DeliveryID;
  if (router.DeadLetterPath.empty()) return platform::Fail(context + ": no dead-letter file");
  if (platform::Status st = sidecar::AppendJSONLine(router.DeadLetterPath, kDeadLetterLabel,
                                                    letter, kDeadLetterLimits);
      !st) {
    return platform::Fail(Error::Wrap(context, std::move(st).error()));
  }
  return {};
}

PollResult SkipStuck(const Router& router, const platform::Context& ctx, Cursor cursor,
                     PollMemory& memory) {
  Router once = router;
  once.GiveUpAfter = 0;  // the pass stops at the first failure, which is the one to set aside
  PollResult result = PollOnce(once, ctx, std::move(cursor), {}, &memory);
  if (result.status || !memory.stopped_at) return result;
  DeadLetter letter = *std::move(memory.stopped_at);
  memory.stopped_at.reset();
  letter.Attempts = 1;
  if (platform::Status kept = setAside(router, letter); !kept) {
    result.status = std::move(kept);
    return result;
  }
  result.cursor = detail::cursorAfter(std::move(result.cursor), letter.Detection);
  result.status = {};
  memory.set_aside.push_back(std::move(letter));
  return result;
}

platform::Result<std::vector<Redelivery>> Redeliver(const Router& router,
                                                    const platform::Context& ctx) {
  platform::Result<std::vector<std::string>> lines =
      sidecar::ReadLines(router.DeadLetterPath, kDeadLetterLabel, kDeadLetterLimits);
  if (!lines) return platform::Fail(std::move(lines).error());

  std::vector<Redelivery> outcomes;
  std::vector<std::string> kept;
  std::set<std::string> delivered;
  bool changed = false;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    std::string& line = (*lines)[i];
    if (line.empty()) {  // the end of a line cut short by a crash, ended by a later append
      changed = true;
      continue;
    }
    DeadLetter letter;
    if (platform::Status st = platform::json::Unmarshal(line, letter); !st) {
      outcomes.push_back({"line " + std::to_string(i + 1),
                          platform::Fail(Error::Wrap("decode dead letter", std::move(st).error()))});
      kept.push_back(std::move(line));
      continue;
    }
    if (delivered.contains(letter.DeliveryID)) {  // set aside twice: delivered once
      changed = true;
      continue;
    }
    if (letter.CameraID != router.CameraID) {
      outcomes.push_back({letter.DeliveryID, platform::Fail("set aside for camera " +
                                                            platform::Quote(letter.CameraID) +
                                                            ", not this one")});
      kept.push_back(std::move(line));
      continue;
    }
    if (ctx.Err()) {
      kept.push_back(std::move(line));
      continue;
    }
    Incident incident = detail::incidentFor(router, letter.Detection, letter.Clip);
    incident.Clip.Omitted.clear();
    platform::Status st = detail::deliverIncident(router, ctx, incident);
    if (!st && platform::Is(st.error(), platform::ErrorKind::kTooLarge) &&
        router.OversizeClips == OversizeClip::kMetadata) {
      // Found over the cap while it streamed: this time without the clip.
      st = detail::deliverIncident(router, ctx, incident, incident.Detection.ID);
    }
    if (st) {
      delivered.insert(letter.DeliveryID);
      changed = true;
    } else {
      kept.push_back(std::move(line));
    }
    outcomes.push_back({std::move(letter.DeliveryID), std::move(st)});
  }
  if (changed) {
    if (platform::Status st =
            sidecar::ReplaceLines(router.DeadLetterPath, kDeadLetterLabel, kept);
        !st) {
      return platform::Fail(std::move(st).error());
    }
  }
  return outcomes;
}

}  // namespace router
