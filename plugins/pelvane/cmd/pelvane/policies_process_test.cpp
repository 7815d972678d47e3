// The policies for unattended sites, run through the built executable against in-process fakes of
// the Zanth server and the destination: the state directory's lock, the clip cap and the oversize
// policy, giving up with the dead-letter file, the operator's --skip-stuck and --redeliver, the
// cooldown per label and the clip ready delay.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pelvane/cmd/pelvane/service_process_testing.hpp"

namespace service {
namespace {

using namespace service::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::size_t kCap = 1048576;  // the smallest MAX_CLIP_BYTES
// Compared as part of the cursor file's exact text, so the order of the keys counts.
constexpr const char* kBinding =
    R"({"version":1,"resource":"detections","camera_id":"cam1","mode":"ingest"})";
constexpr const char* kInUse =
    "pelvane: the state directory is in use by another pelvane process: stop the service first\n";

// A file that cannot be opened reads as an empty string, so DeadLetters returns an empty list
// while no dead-letter file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The metadata part of detection `id` at `time_ms` as the fakes make it, with its clip window.
std::string Metadata(const std::string& id, std::int64_t time_ms, const std::string& clip) {
  // The clip argument is JSON text inserted as it stands, and the closing newline belongs to the
  // part, because tests compare the whole string. Id 3 at 3000 gives the delivery id
  // cam1:incident:3 and a time_ms of 3000.
  return R"({"plugin_id":"dev.pelvane.incident-router","camera_id":"cam1","delivery_id":"cam1:incident:)" +
         id + R"(","detection":{"id":")" + id + R"(","time_ms":)" + std::to_string(time_ms) +
         R"(,"playback_ms":0,"channel":0,"event_type":"","label":"person","confidence":0.9,)"
         R"("source":""},"clip":)" +
         clip + "}\n";
}

// What an operator's command printed and how it ended.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Adds what the policy tests share: a feed that starts at a chosen point, a command run to its
// end, and the dead letters in decoded form. The fakes belong to the base fixture and live for a
// whole test, so the cases of a loop see each other's requests; each case therefore notes the
// counts before it starts and compares the difference.
class PoliciesProcessTest : public PelvaneProcessTest {
 protected:
  // A cursor file of this camera's feed standing after (`from_ms`, `after_id`).
  void StartFeedAt(std::int64_t from_ms, const std::string& after_id) {
    // Clears the cursor and the dead letters of the case before. The save that follows must
    // succeed although the directory is gone.
    fs::remove_all(state_);
    router::Cursor cursor = router::NewCursor(kCamera, "", from_ms);
    // The position is a time and an id together: after (1000, "1") the feed goes on with detection
    // 2 at 2000, although detection 1 is still in the fake.
    cursor.AfterID = after_id;
    ASSERT_TRUE(router::SaveCursor((state_ / "cursor.json").string(), cursor));
  }

  Outcome Command(const std::string& option, std::map<std::string, std::string> extra = {}) {
    Pelvane pelvane(Env(std::move(extra)), {}, {option});
    Outcome o;
    // Waits for the end first, so that the output read afterwards is complete.
    o.status = pelvane.Wait();
    o.out = pelvane.Stdout();
    o.err = pelvane.Stderr();
    return o;
  }

  fs::path DeadLetterFile() const { return state_ / "dead-letters.jsonl"; }

  // The lines of the dead-letter file, decoded; a line that does not decode fails the test.
  std::vector<router::DeadLetter> DeadLetters() {
    std::vector<router::DeadLetter> letters;
    std::istringstream lines(ReadFile(DeadLetterFile()));
    for (std::string line; std::getline(lines, line);) {
      router::DeadLetter letter;
      // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A line
      // that fails to decode still adds an entry, so the number of letters equals the number of
      // lines.
      EXPECT_TRUE(platform::json::Unmarshal(line, letter)) << line;
      letters.push_back(std::move(letter));
    }
    return letters;
  }
  std::vector<std::string> DeadLetterIDs() {
    std::vector<std::string> ids;
    for (const router::DeadLetter& l : DeadLetters()) ids.push_back(l.DeliveryID);
    return ids;
  }

  static std::vector<Record> RecordsOf(Pelvane& pelvane, const std::string& msg) {
    std::vector<Record> out;
    for (Record& r : pelvane.Records()) {
      // The message is compared in its raw form, where text with a space keeps its quotes: "set
      // aside" is passed with them, poll without.
      if (r.msg == msg) out.push_back(std::move(r));
    }
    return out;
  }
};

// One process holds the directory while a second service and both commands are turned away; then
// it is killed and another takes its place. The delivery lists show that the refused processes
// sent nothing and that the restart went on from the saved cursor.
TEST_F(PoliciesProcessTest, OneProcessPerStateDirectoryAndACrashLeavesNoLockBehind) {
  StartFeedAtZero();
  zanth_.Add("1", 1000);
  Pelvane first(Env({{"POLL_SECONDS", "1"}}));
  // A saved cursor proves that the first process already holds the directory; without this wait
  // the second could get there first.
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "1000/1"; })) << first.Stderr();

  // A second service on the same directory stops before it reads the cursor.
  Pelvane second(Env({{"POLL_SECONDS", "1"}}));
  // The service exits with 2 when the directory is taken, while the operator's commands below exit
  // with 1.
  EXPECT_EQ(2, second.Wait());
  const std::vector<Record> records = second.Records();
  ASSERT_EQ(1u, records.size()) << second.Stderr();
  EXPECT_EQ("ERROR", records[0].level);
  EXPECT_EQ(R"("load cursor")", records[0].msg);
  EXPECT_EQ(R"("state directory is in use by another pelvane process")", records[0].err);

  // So do the operator's commands, changing nothing.
  for (const char* option : {"--skip-stuck", "--redeliver"}) {
    SCOPED_TRACE(option);
    const Outcome o = Command(option);
    EXPECT_EQ(1, o.status);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(kInUse, o.err);
  }
  // A command that got past the lock could have left this file behind.
  EXPECT_FALSE(fs::exists(DeadLetterFile()));

  // The first goes on delivering, each incident once.
  zanth_.Add("2", 2000);
  // Detection 2 is added after the refusals, so its delivery shows that the first process still
  // works.
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "2000/2"; })) << first.Stderr();
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("1"), Delivery("2")));

  // Killed, it leaves nothing that holds the directory: a new process takes it at once.
  first.Signal(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, first.Wait());
  Pelvane restarted(Env({{"POLL_SECONDS", "1"}}));
  zanth_.Add("3", 3000);
  // Also ends when the process exits, so a refused restart shows up at once in the next check
  // instead of using up the waiting time.
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "3000/3" || restarted.Exited(); }))
      << restarted.Stderr();
  EXPECT_FALSE(restarted.Exited()) << restarted.Stderr();
  restarted.Signal(SIGTERM);
  EXPECT_EQ(0, restarted.Wait());
  EXPECT_EQ("", restarted.Stderr());
  // Had the restart begun from the start of the feed, 1 and 2 would appear twice.
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("1"), Delivery("2"), Delivery("3")));
}

// The cap is inclusive: 1048576 bytes pass, 1048577 fail. A declared length is refused before the
// destination is contacted, hence 0 attempts. A chunked clip shows its size only while it is being
// passed on, so the destination has already seen one request by then.
TEST_F(PoliciesProcessTest, AClipOverMaxClipBytesFailsWithTheConfiguredNumber) {
  struct Case {
    const char* name;
    FakeZanth::ClipAnswer clip;
    std::string err_end;  // how the poll record's err ends; empty: delivered
    int attempts;         // requests the destination saw
  } cases[] = {
      {"declared length over the cap",
       {.bytes = kCap + 1},
       R"("fetch clip: clip exceeds 1048576 bytes")",
       0},
      {"chunked, found while streaming",
       {.bytes = kCap + 1, .chunked = true},
       R"(stream clip: clip exceeds 1048576 bytes")",
       1},
      {"declared length at the cap", {.bytes = kCap}, "", 1},
      {"chunked, at the cap", {.bytes = kCap, .chunked = true}, "", 1},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // Case 1 starts at (0, "") and case 2 at (1000, "1"), so detections of earlier cases,
    // delivered or not, lie behind the cursor.
    StartFeedAt(1000 * (id - 1), id == 1 ? "" : std::to_string(id - 1));
    zanth_.Add(std::to_string(id), 1000 * id);
    zanth_.AnswerClips(c.clip);
    // The fake's lists grow over all cases, so the checks below work with differences from here.
    const std::size_t attempts_before = destination_.Attempts().size();
    const std::size_t delivered_before = destination_.Deliveries().size();

    // With a minute between polls the process makes a single pass before it is stopped, which
    // keeps the count at one record and one attempt at the most.
    Pelvane pelvane(Env({{"MAX_CLIP_BYTES", std::to_string(kCap)}, {"POLL_SECONDS", "60"}}));
    if (c.err_end.empty()) {
      // Saved: the answer has reached pelvane, and a stop now cuts nothing short.
      ASSERT_TRUE(Eventually([&] {
        return SavedCursor() == std::to_string(1000 * id) + "/" + std::to_string(id);
      })) << pelvane.Stderr();
    } else {
      // A failed case never moves the cursor, so its poll record is the sign that the pass is
      // over.
      ASSERT_TRUE(Eventually([&] { return !pelvane.Records().empty(); })) << pelvane.Stderr();
    }
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());

    const std::vector<Record> records = pelvane.Records();
    // A request cut short may reach the destination a moment after pelvane has given up on it.
    EXPECT_TRUE(Eventually(
        [&] {
          return destination_.Attempts().size() - attempts_before ==
                 static_cast<std::size_t>(c.attempts);
        },
        10s))
        << destination_.Attempts().size() - attempts_before;
    if (c.err_end.empty()) {
      EXPECT_TRUE(records.empty()) << pelvane.Stderr();
      // The clip arrived whole, not cut off at the cap.
      EXPECT_EQ(std::optional<std::size_t>(kCap), destination_.Forms().back().clip_bytes);
      EXPECT_EQ(std::to_string(1000 * id) + "/" + std::to_string(id), SavedCursor());
    } else {
      ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
      EXPECT_EQ("poll", records[0].msg);
      // Only the end is compared, as the error of a broken stream has more text in front.
      EXPECT_TRUE(records[0].err.ends_with(c.err_end)) << records[0].err;
      // A request cut short counts as an attempt but not as a delivery.
      EXPECT_EQ(delivered_before, destination_.Deliveries().size());
      // The cursor still stands where StartFeedAt put it, so the failed detection comes up again
      // on the next pass.
      EXPECT_EQ(std::to_string(1000 * (id - 1)) + "/" + (id == 1 ? "" : std::to_string(id - 1)),
                SavedCursor());
    }
  }
}

// With a declared length the size is known in time and the first attempt already goes without the
// clip. A chunked clip breaks the first attempt halfway, and the incident goes out as metadata on
// the next pass; that makes one failed attempt and one poll record.
TEST_F(PoliciesProcessTest, OversizeClipMetadataDeliversTheIncidentWithoutItsClip) {
  struct Case {
    const char* name;
    FakeZanth::ClipAnswer clip;
    int failed_attempts;  // before the incident goes without its clip
  } cases[] = {
      {"declared length over the cap", {.bytes = 2 * kCap}, 0},
      {"chunked, found while streaming", {.bytes = 2 * kCap, .chunked = true}, 1},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    StartFeedAt(1000 * (id - 1), id == 1 ? "" : std::to_string(id - 1));
    zanth_.Add(std::to_string(id), 1000 * id);
    zanth_.AnswerClips(c.clip);
    const std::size_t attempts_before = destination_.Attempts().size();
    const std::size_t forms_before = destination_.Forms().size();

    // A short interval, since the chunked case needs a second pass.
    Pelvane pelvane(Env({{"MAX_CLIP_BYTES", std::to_string(kCap)},
                         {"OVERSIZE_CLIP", "metadata"},
                         {"POLL_SECONDS", "1"}}));
    ASSERT_TRUE(Eventually([&] { return destination_.Forms().size() > forms_before; }))
        << pelvane.Stderr();
    // The form arrives before the cursor is saved; a stop between the two could leave the cursor
    // behind.
    ASSERT_TRUE(Eventually([&] { return SavedCursor().ends_with("/" + std::to_string(id)); }));
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());

    // Every attempt carries the same delivery id; the last one is the metadata part alone, its
    // clip window saying why.
    std::vector<std::string> attempts = destination_.Attempts();
    // Drops the attempts of earlier cases.
    attempts.erase(attempts.begin(), attempts.begin() + static_cast<long>(attempts_before));
    // In the chunked case this is cam1:incident:2 twice: the retry without the clip keeps the id
    // of the broken attempt, so a receiver can tell that both are the same incident.
    EXPECT_EQ(std::vector<std::string>(c.failed_attempts + 1, Delivery(std::to_string(id))),
              attempts);
    const FakeDestination::Form form = destination_.Forms().back();
    // The form has no clip part at all, not an empty one.
    EXPECT_EQ(std::nullopt, form.clip_bytes);
    const std::int64_t t = 1000 * id;
    // For id 2 the window is 1000 to 3000; it is still reported although the clip is left out.
    EXPECT_EQ(
        Metadata(std::to_string(id), t,
                 R"({"stream":"main","from_ms":)" + std::to_string(t - 1000) + R"(,"to_ms":)" +
                     std::to_string(t + 1000) + R"(,"omitted":"clip exceeds 1048576 bytes"})"),
        form.metadata);

    // With a pass each second the stop can land in the middle of one, so the records go through
    // WithoutInterruptedPass before they are counted.
    const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
    ASSERT_EQ(static_cast<std::size_t>(c.failed_attempts), records.size()) << pelvane.Stderr();
    for (const Record& r : records) {
      EXPECT_EQ("poll", r.msg);
      EXPECT_TRUE(r.err.ends_with(R"(stream clip: clip exceeds 1048576 bytes")")) << r.err;
    }
  }
}

// Each case refuses one detection twice under GIVE_UP_AFTER=2, waits until it is set aside, then
// lets the next one through. Two cases refuse at the destination by delivery id, the other two at
// the clip, where the refusal would hit any detection.
TEST_F(PoliciesProcessTest, RefusedAttemptsSetTheIncidentAsideAndLaterIncidentsGoOn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> refuse;  // refuses the incident `id` for good
    std::map<std::string, std::string> env;
    std::string err;  // the last attempt's error
  } cases[] = {
      {"destination answers 413",
       [&](const std::string& id) { destination_.Answer(Delivery(id), {413}); },
       {},
       "deliver incident: HTTP 413"},
      {"destination answers 400",
       [&](const std::string& id) { destination_.Answer(Delivery(id), {400}); },
       {},
       "deliver incident: HTTP 400"},
      {"no recording for the clip",
       [&](const std::string&) { zanth_.AnswerClips({.status = 404}); },
       {},
       "fetch clip: HTTP 404"},
      {"clip over the cap",
       [&](const std::string&) { zanth_.AnswerClips({.bytes = 2 * kCap}); },
       {{"MAX_CLIP_BYTES", std::to_string(kCap)}},
       "fetch clip: clip exceeds 1048576 bytes"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Detection `stuck` is refused, `next` follows it.
    const std::string stuck = std::to_string(++id), next = std::to_string(++id);
    // Each case uses two ids. The first has 1 stuck at 1000 and 2 next at 2000, starting from (0,
    // ""); the second has 3 and 4, starting from (2000, "2").
    StartFeedAt(1000 * (id - 2), id == 2 ? "" : std::to_string(id - 2));
    zanth_.Add(stuck, 1000 * (id - 1));
    c.refuse(stuck);
    std::map<std::string, std::string> env = c.env;
    env["GIVE_UP_AFTER"] = "2";
    env["POLL_SECONDS"] = "1";
    const std::size_t attempts_before = zanth_.ClipRequests();
    // Together with the time taken after the record appears, this brackets the SetAsideMS written
    // to the letter.
    const std::int64_t began = NowMS();
    Pelvane pelvane(Env(env));
    ASSERT_TRUE(Eventually([&] { return !RecordsOf(pelvane, R"("set aside")").empty(); }))
        << pelvane.Stderr();
    const std::int64_t ended = NowMS();
    // Mended: the next incident goes through, the stuck one is not tried again.
    zanth_.AnswerClips({});
    zanth_.Add(next, 1000 * id);
    ASSERT_TRUE(Eventually([&] { return SavedCursor() == std::to_string(1000 * id) + "/" + next; }))
        << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());

    // Two attempts (two clip requests), a poll record for the first, then the set aside record.
    EXPECT_EQ(attempts_before + 3, static_cast<std::size_t>(zanth_.ClipRequests()));
    const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
    // The second refusal leaves no poll record of its own: the incident is given up and the pass
    // goes on.
    ASSERT_EQ(2u, records.size()) << pelvane.Stderr();
    EXPECT_EQ("WARN", records[0].level);
    EXPECT_EQ("poll", records[0].msg);
    EXPECT_EQ("\"" + c.err + "\"", records[0].err);
    EXPECT_EQ("ERROR", records[1].level);
    EXPECT_EQ(R"("set aside")", records[1].msg);
    EXPECT_EQ(Delivery(stuck), records[1].delivery_id);
    EXPECT_EQ("\"" + c.err + "\"", records[1].err);
    EXPECT_EQ(Delivery(next), destination_.Deliveries().back());
    // The list covers the whole test, so the refused incident never got through.
    EXPECT_EQ(0, std::ranges::count(destination_.Deliveries(), Delivery(stuck)));

    // One line, on disk before the cursor passed it.
    const std::vector<router::DeadLetter> letters = DeadLetters();
    ASSERT_EQ(1u, letters.size()) << ReadFile(DeadLetterFile());
    const router::DeadLetter& l = letters[0];
    EXPECT_EQ(kCamera, l.CameraID);
    EXPECT_EQ(Delivery(stuck), l.DeliveryID);
    EXPECT_EQ(stuck, l.Detection.ID);
    EXPECT_EQ(1000 * (id - 1), l.Detection.TimeMS);
    // The letter carries no snapshot URL.
    EXPECT_EQ("", l.Detection.SnapshotURL);
    // For the first case, stuck at 1000, the window is 0 to 2000.
    EXPECT_EQ((router::Clip{
                  .Stream = "main", .FromMS = 1000 * (id - 2), .ToMS = 1000 * id, .Omitted = {}}),
              l.Clip);
    EXPECT_EQ(c.err, l.Error);
    // The count reached GIVE_UP_AFTER, and the letter records that number.
    EXPECT_EQ(2, l.Attempts);
    EXPECT_GE(l.SetAsideMS, began);
    EXPECT_LE(l.SetAsideMS, ended);
    fs::remove(DeadLetterFile());
  }
}

// The count covers refusals in a row. After 413, 503, 413 it stands at 1, below the limit of 2;
// without the reset the third attempt would set the incident aside. The feed case needs only two
// answers, because its middle pass never reaches the destination.
TEST_F(PoliciesProcessTest, AFailureThatMayPassStartsTheCountAgain) {
  // With GIVE_UP_AFTER=2, refusal - failure - refusal is never given up: the third attempt is the
  // first refusal of a new count.
  struct Case {
    const char* name;
    std::vector<int> answers;  // the destination's, in turn
    bool feed_fails;           // the pass after the first refusal fails at the feed
  } cases[] = {
      {"destination answers 503", {413, 503, 413}, false},
      {"connection closed unanswered", {413, 0, 413}, false},
      {"the feed fails between two refusals", {413, 413}, true},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    StartFeedAt(1000 * (id - 1), id == 1 ? "" : std::to_string(id - 1));
    zanth_.Add(std::to_string(id), 1000 * id);
    destination_.Answer(Delivery(std::to_string(id)), c.answers);
    const std::size_t attempts_before = destination_.Attempts().size();
    Pelvane pelvane(Env({{"GIVE_UP_AFTER", "2"}, {"POLL_SECONDS", "1"}}));
    if (c.feed_fails) {
      // The first refusal must have happened before the feed is made to fail; otherwise the
      // failure would come ahead of both refusals and reset nothing.
      ASSERT_TRUE(Eventually([&] { return destination_.Attempts().size() > attempts_before; }));
      zanth_.FailFeed(503, 1);
    }
    // Three failed passes, the last after the second refusal.
    ASSERT_TRUE(Eventually([&] { return pelvane.Records().size() >= 3; })) << pelvane.Stderr();
    // Sent as soon as the third record is there, since a further pass could bring a second refusal
    // in a row and rightly give the incident up.
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());

    EXPECT_TRUE(RecordsOf(pelvane, R"("set aside")").empty()) << pelvane.Stderr();
    EXPECT_FALSE(fs::exists(DeadLetterFile()));
    // Neither delivered nor set aside, the detection keeps the cursor where it was.
    EXPECT_EQ(std::to_string(1000 * (id - 1)) + "/" + (id == 1 ? "" : std::to_string(id - 1)),
              SavedCursor());
    const std::vector<Record> records = WithoutInterruptedPass(pelvane.Records());
    ASSERT_EQ(3u, records.size()) << pelvane.Stderr();
    // The last pass ended in a plain refusal, reported as a poll failure and not as a set aside.
    EXPECT_EQ(R"("deliver incident: HTTP 413")", records[2].err);
  }
}

// The kill falls between the set aside record and whatever the process does next, so the saved
// cursor may or may not have passed the refused detection. In both cases the letter has to be in
// the file.
TEST_F(PoliciesProcessTest, ASetAsideIncidentIsOnDiskBeforeTheCursorPassesItEvenUnderSigkill) {
  // Each round: detections a, b (refused for good) and c; pelvane is killed as soon as the set
  // aside record appears and the next round's process goes on from what was saved.
  StartFeedAtZero();
  // With a limit of 1 the first refusal already sets the incident aside.
  const std::map<std::string, std::string> env = {{"GIVE_UP_AFTER", "1"}, {"POLL_SECONDS", "1"}};
  int n = 0;
  std::vector<std::string> ids;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < 3; ++k) {
      ++n;
      ids.push_back(std::to_string(n));
      zanth_.Add(ids.back(), 1000 * n);
    }
    // The middle one of the three: 2 in the first round, 5 in the second, up to 14 in the fifth.
    destination_.Answer(Delivery(std::to_string(n - 1)), {413});
    Pelvane pelvane(Env(env));
    ASSERT_TRUE(Eventually([&] {
      return pelvane.Stderr().find(R"(msg="set aside" delivery_id=)" +
                                   Delivery(std::to_string(n - 1))) != std::string::npos;
    })) << pelvane.Stderr();
    pelvane.Signal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, pelvane.Wait());

    // Every detection up to the saved cursor was delivered or is in the file.
    ASSERT_THAT(DeadLetterIDs(), ::testing::Contains(Delivery(std::to_string(n - 1))));
    const std::string saved = SavedCursor();
    // Takes the id behind the slash. A cursor that has not moved yet has none there and counts as
    // 0, which leaves the loop below with nothing to check.
    const int upto = std::stoi(
        saved.substr(saved.find('/') + 1).empty() ? "0" : saved.substr(saved.find('/') + 1));
    const std::vector<std::string> delivered = destination_.Deliveries();
    const std::vector<std::string> set_aside = DeadLetterIDs();
    for (int i = 1; i <= upto; ++i) {
      const std::string d = Delivery(std::to_string(i));
      // More than zero, not exactly one: a kill after a delivery or a letter but before the cursor
      // is saved makes the next round repeat it.
      EXPECT_TRUE(std::ranges::count(delivered, d) + std::ranges::count(set_aside, d) > 0) << d;
    }
  }
  // A last run finishes the feed; nothing is lost.
  const std::size_t feed_before = zanth_.FeedRequests().size();
  Pelvane last(Env(env));
  // The cursor may already stand at the end from the last round, so the wait for a feed request
  // makes sure that this process has really polled.
  ASSERT_TRUE(Eventually([&] { return zanth_.FeedRequests().size() > feed_before; }));
  ASSERT_TRUE(Eventually([&] {
    return SavedCursor() == std::to_string(1000 * n) + "/" + std::to_string(n);
  })) << last.Stderr();
  last.Signal(SIGTERM);
  EXPECT_EQ(0, last.Wait());
  const std::vector<std::string> delivered = destination_.Deliveries();
  const std::vector<std::string> set_aside = DeadLetterIDs();
  for (int i = 1; i <= n; ++i) {
    const std::string d = Delivery(std::to_string(i));
    // Of 1 to 15 the refused ones are 2, 5, 8, 11 and 14.
    const bool refused = i % 3 == 2;
    // Each detection must be in exactly one of the two lists, though possibly more than once:
    // refused ones only in the file, the others only at the destination.
    EXPECT_EQ(refused ? 0 : 1, std::ranges::count(delivered, d) > 0) << d;
    EXPECT_EQ(refused ? 1 : 0, std::ranges::count(set_aside, d) > 0) << d;
  }
}

// Walks an operator's whole repair: two runs skip one refused detection each, two more find
// nothing stuck, then redelivery empties the file as the causes are mended one after the other.
TEST_F(PoliciesProcessTest, SkipStuckAndRedeliverWithTheServiceStopped) {
  // Detections 2 and 3 are refused for good; 1 and 4 go through.
  StartFeedAtZero();
  for (int i = 1; i <= 4; ++i) zanth_.Add(std::to_string(i), 1000 * i);
  destination_.Answer(Delivery("2"), {413});
  destination_.Answer(Delivery("3"), {422});

  // This poll delivers 1, sets 2 aside and stops there; 3 is not tried, so each run skips one
  // detection at the most.
  Outcome o = Command("--skip-stuck");
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_EQ(
      "set aside cam1:incident:2: deliver incident: HTTP 413\n"
      "the cursor continues after detection 2; pelvane --redeliver delivers it again once the "
      "cause is mended\n",
      o.out);
  EXPECT_EQ("", o.err);
  EXPECT_EQ("2000/2", SavedCursor());
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("1")));

  o = Command("--skip-stuck");
  EXPECT_EQ(0, o.status) << o.err;
  // Starts after 2, as the first run saved the cursor past it; otherwise 2 would be set aside
  // again.
  EXPECT_THAT(o.out,
              ::testing::StartsWith("set aside cam1:incident:3: deliver incident: HTTP 422\n"));
  EXPECT_EQ("3000/3", SavedCursor());

  // The next pass goes through: nothing stuck, and what it delivered is saved.
  for (int run = 0; run < 2; ++run) {
    o = Command("--skip-stuck");
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ("nothing is stuck: a poll from the cursor went through\n", o.out);
    EXPECT_EQ("", o.err);
    EXPECT_EQ("4000/4", SavedCursor());
  }
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("1"), Delivery("4")));
  const std::vector<router::DeadLetter> letters = DeadLetters();
  ASSERT_EQ(2u, letters.size());
  EXPECT_EQ(Delivery("2"), letters[0].DeliveryID);
  EXPECT_EQ("deliver incident: HTTP 413", letters[0].Error);
  // One failure is enough for this command, whatever GIVE_UP_AFTER says, so the letter counts a
  // single attempt.
  EXPECT_EQ(1, letters[0].Attempts);
  EXPECT_EQ(Delivery("3"), letters[1].DeliveryID);

  // The cause of 3 is mended: it goes, 2 stays; each with its own delivery id and a clip fetched
  // afresh for its window, in the order of the file.
  destination_.Answer(Delivery("3"), {200});
  const std::size_t clips_before = zanth_.ClipWindows().size();
  const std::size_t attempts_before = destination_.Attempts().size();
  o = Command("--redeliver");
  // One incident stays in the file, which makes the command fail although the other was delivered.
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(
      "kept cam1:incident:2: deliver incident: HTTP 413\n"
      "redelivered cam1:incident:3\n"
      "1 redelivered, 1 kept in the dead-letter file\n",
      o.out);
  EXPECT_EQ("", o.err);
  std::vector<std::string> clips = zanth_.ClipWindows();
  clips.erase(clips.begin(), clips.begin() + static_cast<long>(clips_before));
  // A second on either side of 2000 and of 3000. The clip for 2 is fetched as well, since its
  // refusal comes from the destination afterwards.
  EXPECT_THAT(clips, ElementsAre("1000-3000", "2000-4000"));
  std::vector<std::string> attempts = destination_.Attempts();
  attempts.erase(attempts.begin(), attempts.begin() + static_cast<long>(attempts_before));
  // A refusal of the first letter does not keep the second from being tried.
  EXPECT_THAT(attempts, ElementsAre(Delivery("2"), Delivery("3")));
  EXPECT_EQ(Metadata("3", 3000, R"({"stream":"main","from_ms":2000,"to_ms":4000})"),
            destination_.Forms().back().metadata);
  EXPECT_THAT(DeadLetterIDs(), ElementsAre(Delivery("2")));

  destination_.Answer(Delivery("2"), {200});
  o = Command("--redeliver");
  EXPECT_EQ(0, o.status);
  EXPECT_EQ("redelivered cam1:incident:2\n1 redelivered, 0 kept in the dead-letter file\n", o.out);
  EXPECT_EQ("", ReadFile(DeadLetterFile()));

  o = Command("--redeliver");
  // No letters left is a success, not an error.
  EXPECT_EQ(0, o.status);
  EXPECT_EQ("0 redelivered, 0 kept in the dead-letter file\n", o.out);
  // The cursor never moved for a redelivery.
  EXPECT_EQ("4000/4", SavedCursor());
}

TEST_F(PoliciesProcessTest, SkipStuckSetsAsideADetectionWhoseClipWindowCannotBeBuilt) {
  // A playback time so late that the window's end overflows: every pass stops at it.
  StartFeedAtZero();
  // Built by hand, because Add does not set a playback time.
  router::Detection d;
  d.ID = "1";
  d.TimeMS = 1000;
  // Only 10 ms remain below the largest value, less than the second that the window adds after the
  // playback time.
  d.PlaybackMS = std::numeric_limits<std::int64_t>::max() - 10;
  d.Label = "person";
  d.Confidence = 0.9;
  zanth_.AddDetection(d);
  zanth_.Add("2", 2000);

  Outcome o = Command("--skip-stuck");
  EXPECT_EQ(0, o.status) << o.err;
  EXPECT_THAT(o.out,
              ::testing::StartsWith("set aside cam1:incident:1: build clip: timestamp overflow\n"));
  // The cursor follows the detection's own time, 1000, and not the playback time that caused the
  // overflow.
  EXPECT_EQ("1000/1", SavedCursor());
  const std::vector<router::DeadLetter> letters = DeadLetters();
  ASSERT_EQ(1u, letters.size());
  // A number this large does not fit a double exactly, so this also checks that the JSON keeps
  // every digit.
  EXPECT_EQ(d.PlaybackMS, letters[0].Detection.PlaybackMS);
  EXPECT_EQ(router::Clip{}, letters[0].Clip);  // no window could be built

  o = Command("--skip-stuck");
  EXPECT_EQ("nothing is stuck: a poll from the cursor went through\n", o.out);
  // Nothing was sent for 1: its failure came before the destination was contacted.
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("2")));
}

// The limit of 5 s is measured from the last delivered detection of the label: 14999 is 4999 ms
// after 1 and is passed over, 15000 is exactly 5000 ms after it and goes. The comparison uses the
// detections' times, so the test does not have to wait.
TEST_F(PoliciesProcessTest, CooldownPassesOverRepeatsOfALabelByDetectionTimeAcrossARestart) {
  StartFeedAtZero();
  // A burst of one label with another between; times are the clip anchors.
  zanth_.Add("1", 10000, "person");
  zanth_.Add("2", 11000, "person");    // 1 s after 1: passed over
  zanth_.Add("3", 11500, "car");       // another label
  zanth_.Add("4", 14999, "person");    // still within 5 s of 1
  zanth_.Add("5", 15000, "person");    // 5 s after 1: delivered
  zanth_.Add("6", 16000, " Person ");  // compared as LABELS compares: passed over
  const std::map<std::string, std::string> env = {{"COOLDOWN_SECONDS", "5"},
                                                  {"POLL_SECONDS", "60"}};
  {
    Pelvane pelvane(Env(env));
    // Detection 6 is not delivered, yet the cursor moves past it; one passed over is finished and
    // does not come back.
    ASSERT_TRUE(Eventually([&] { return SavedCursor() == "16000/6"; })) << pelvane.Stderr();
    pelvane.Signal(SIGTERM);
    EXPECT_EQ(0, pelvane.Wait());
    EXPECT_EQ("", pelvane.Stderr());
  }
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("1"), Delivery("3"), Delivery("5")));
  // One clip for each delivery: those passed over fetch none.
  EXPECT_EQ(3, zanth_.ClipRequests());
  // The file keeps the last delivered time for each label. Person stands at 15000 and not at
  // 16000, so a repeat that was passed over does not prolong the cooldown.
  EXPECT_EQ(std::string(R"({"binding":)") + kBinding +
                R"(,"from_ms":16000,"after_id":"6","cooldown":[{"label":"car","at_ms":11500},)"
                R"({"label":"person","at_ms":15000}]})"
                "\n",
            ReadFile(state_ / "cursor.json"));

  // A restart keeps the cooldown: 7 is within 5 s of 5, 8 more than 5 s after 3.
  zanth_.Add("7", 17000, "person");
  zanth_.Add("8", 17000, "car");
  Pelvane restarted(Env(env));
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "17000/8"; })) << restarted.Stderr();
  restarted.Signal(SIGTERM);
  EXPECT_EQ(0, restarted.Wait());
  EXPECT_EQ("", restarted.Stderr());
  EXPECT_THAT(destination_.Deliveries(),
              ElementsAre(Delivery("1"), Delivery("3"), Delivery("5"), Delivery("8")));
}

// Two persons 1 ms apart both go out, and the cursor file has no cooldown key at all, not even an
// empty list.
TEST_F(PoliciesProcessTest, WithoutACooldownEveryDetectionGoesAndTheCursorFileIsAsBefore) {
  StartFeedAtZero();
  zanth_.Add("1", 10000, "person");
  zanth_.Add("2", 10001, "person");
  Pelvane pelvane(Env({{"POLL_SECONDS", "60"}}));
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "10001/2"; })) << pelvane.Stderr();
  pelvane.Signal(SIGTERM);
  EXPECT_EQ(0, pelvane.Wait());
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("1"), Delivery("2")));
  EXPECT_EQ(std::string(R"({"binding":)") + kBinding +
                R"(,"from_ms":10001,"after_id":"2"})"
                "\n",
            ReadFile(state_ / "cursor.json"));
  // After a clean stop the directory holds nothing but the cursor: no separate lock file and no
  // dead-letter file created ahead of need.
  EXPECT_EQ(std::vector<std::string>{"cursor.json"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state_)) names.push_back(e.path().filename());
    return names;
  }());
}

// Detection 1 is old enough to go at once; detection 2 happens now, so its clip is complete only
// after its window has ended. Passes until then leave it in the feed without counting that as a
// failure.
TEST_F(PoliciesProcessTest, ALiveDetectionIsTakenOnlyOnceItsClipIsRecordedAndTheDelayHasPassed) {
  StartFeedAtZero();
  zanth_.Add("1", 1000);  // long recorded
  const std::int64_t now = NowMS();
  zanth_.Add("2", now);
  // Its window ends 1 s after the detection; then 3 s more.
  const std::int64_t ready = now + 1000 + 3000;
  Pelvane pelvane(Env({{"CLIP_READY_DELAY_SECONDS", "3"}, {"POLL_SECONDS", "1"}}));

  // Passes before it is ready: 1 is delivered, 2 waits without a record, the health stays good.
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == "1000/1"; })) << pelvane.Stderr();
  // Waits for one more feed request after the cursor was saved, so that the checks below follow a
  // pass which had nothing but detection 2 left to look at.
  const std::size_t feed_before = zanth_.FeedRequests().size();
  ASSERT_TRUE(Eventually([&] { return zanth_.FeedRequests().size() >= feed_before + 1; }));
  // On a slow machine the clip may be ready by now, and then these checks would prove nothing. The
  // half second leaves room for the calls inside.
  if (NowMS() < ready - 500) {
    EXPECT_EQ(1, zanth_.ClipRequests());
    EXPECT_EQ("1000/1", SavedCursor());
  }
  ASSERT_TRUE(Eventually([&] { return destination_.Deliveries().size() == 2; }))
      << pelvane.Stderr();
  ASSERT_TRUE(Eventually([&] { return SavedCursor() == std::to_string(now) + "/2"; }));
  pelvane.Signal(SIGTERM);
  EXPECT_EQ(0, pelvane.Wait());

  const std::vector<std::int64_t> clips = zanth_.ClipTimesMS();
  ASSERT_EQ(2u, clips.size());
  // Holds however slow the run is: the clip was not requested before its window had ended and the
  // 3 s had passed.
  EXPECT_GE(clips[1], ready);
  EXPECT_TRUE(WithoutInterruptedPass(pelvane.Records()).empty()) << pelvane.Stderr();
  // Waiting must not show up as a failed pass in the heartbeats either.
  for (const std::string& h : zanth_.Heartbeats()) {
    EXPECT_NE(kFailedBody, h);
  }
  EXPECT_THAT(destination_.Deliveries(), ElementsAre(Delivery("1"), Delivery("2")));
}

// Most values lie just outside the range, such as 1048575 and 1001; the others have the wrong
// form, such as 1.5 and drop. The service itself and each of its options must refuse them in the
// same way.
TEST_F(PoliciesProcessTest, EachPolicyOutOfRangeWritesOneConfigRecordAndExitsWith2) {
  struct Case {
    const char* name;
    const char* value;
    const char* err;
  } cases[] = {
      {"MAX_CLIP_BYTES", "1048575",
       "MAX_CLIP_BYTES must be an integer between 1048576 and 134217728"},
      {"MAX_CLIP_BYTES", "134217729",
       "MAX_CLIP_BYTES must be an integer between 1048576 and 134217728"},
      {"OVERSIZE_CLIP", "drop", "OVERSIZE_CLIP must be fail or metadata"},
      {"GIVE_UP_AFTER", "-1", "GIVE_UP_AFTER must be an integer between 0 and 1000"},
      {"GIVE_UP_AFTER", "1001", "GIVE_UP_AFTER must be an integer between 0 and 1000"},
      {"COOLDOWN_SECONDS", "3601", "COOLDOWN_SECONDS must be an integer between 0 and 3600"},
      {"COOLDOWN_SECONDS", "1.5", "COOLDOWN_SECONDS must be an integer between 0 and 3600"},
      {"CLIP_READY_DELAY_SECONDS", "301",
       "CLIP_READY_DELAY_SECONDS must be an integer between 0 and 300"},
      {"CLIP_READY_DELAY_SECONDS", "-1",
       "CLIP_READY_DELAY_SECONDS must be an integer between 0 and 300"},
  };
  const std::vector<std::string> kArgs[] = {{}, {"--check"}, {"--skip-stuck"}, {"--redeliver"}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args : kArgs) {
      SCOPED_TRACE(std::string(c.name) + "=" + c.value + " " + (args.empty() ? "" : args[0]));
      Pelvane pelvane(Env({{c.name, c.value}}), {}, args);
      // The same status for the operator's commands, which otherwise exit with 1 on failure.
      EXPECT_EQ(2, pelvane.Wait());
      const std::vector<Record> records = pelvane.Records();
      ASSERT_EQ(1u, records.size()) << pelvane.Stderr();
      EXPECT_EQ("ERROR", records[0].level);
      EXPECT_EQ("config", records[0].msg);
      EXPECT_EQ("\"" + std::string(c.err) + "\"", records[0].err);
      EXPECT_EQ("", pelvane.Stdout());
    }
  }
  // The settings are checked before anything else: no request has gone out, and the state
  // directory has not even been created.
  EXPECT_EQ(0, zanth_.Requests());
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(PoliciesProcessTest, CheckReportsThePoliciesAndTheIncidentsSetAside) {
  fs::create_directories(state_);
  // Two lines, which make the 2 incidents in the report.
  std::ofstream(DeadLetterFile()) << "{}\n{}\n";
  // Spaces around a number and capitals in a word are accepted; the report shows the values as
  // they were understood, 2097152 and metadata.
  Pelvane pelvane(Env({{"MAX_CLIP_BYTES", " 2097152 "},
                       {"OVERSIZE_CLIP", "Metadata"},
                       {"GIVE_UP_AFTER", "3"},
                       {"COOLDOWN_SECONDS", "30"},
                       {"CLIP_READY_DELAY_SECONDS", "0"}}),
                  {}, {"--check"});
  EXPECT_EQ(0, pelvane.Wait()) << pelvane.Stdout();
  EXPECT_THAT(pelvane.Stdout(),
              HasSubstr("\npolicies: ok: MAX_CLIP_BYTES=2097152 OVERSIZE_CLIP=metadata "
                        "GIVE_UP_AFTER=3 COOLDOWN_SECONDS=30 CLIP_READY_DELAY_SECONDS=0; 2 "
                        "incident(s) set aside: pelvane --redeliver delivers them again\n"));
}

}  // namespace
}  // namespace service
