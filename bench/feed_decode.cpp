// Decode throughput of a detection page: pelvane's reader against the two JSON libraries a user
// would reach for instead, which each fill a std::vector<router::Detection>.
//
//   pelvane    what fetchDetections and the poll cycle do with a body: find the end of the first
//              value with FirstValueScanner, fed 64 KiB at a time as the body arrives, check the
//              page whole (DetectionPage::Read), then decode it one row at a time into one reused
//              record (ForEach), each time with every reading rule (exact then case-blind keys,
//              null, int64 and float ranges, U+FFFD for bad UTF-8 and lone surrogates, skipping
//              unknown keys)
//   nlohmann   nlohmann::json::parse into a DOM, then a find per field with its null rule
//   simdjson   simdjson on-demand over a padded copy made once, outside the timing, with one
//              parser reused across pages as its documentation advises
//
// Three pages: 100 detections as the feed sends them (about 24 KiB), a page of just under 4 MiB,
// the most the feed reads, and 4 MiB of empty objects ([{},{},...], 1398101 rows; pelvane alone:
// it is the row count, not the bytes, that costs a reader that holds every row). Every decoder is
// checked against the page's records before it is timed, so none can win by reading less. Run by
// scripts/bench.sh, which alternates rounds of all benchmarks and compares medians; alone:
//
//   build/default/bench/feed_decode --benchmark_min_time=0.2
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/router/feed.hpp"
#include "pelvane/router/records.hpp"
#include "platform/json.hpp"

namespace {

using router::Detection;

constexpr std::size_t kFeedChunk = 64 * 1024;  // what one body read hands over at most
constexpr std::size_t kMaxPageBytes = 4194304;

// Detections like those of a busy camera: seven-digit ids, times in 2026, short labels, two- to
// four-digit confidences and a snapshot URL.
std::vector<Detection> MakeDetections(std::size_t n) {
  static constexpr const char* kLabels[] = {"person", "car", "dog", "bicycle", "cat"};
  static constexpr double kConfidences[] = {0.91, 0.873, 0.5, 0.6421, 0.77, 0.3};
  std::vector<Detection> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Detection d;
    d.ID = std::to_string(4'200'000 + i);
    d.TimeMS = 1'767'323'045'678 + static_cast<std::int64_t>(i) * 137;
    d.PlaybackMS = i % 3 == 0 ? 0 : d.TimeMS - 250;
    d.Channel = 1 + static_cast<std::int64_t>(i % 4);
    d.EventType = "object";
    d.Label = kLabels[i % std::size(kLabels)];
    d.Confidence = kConfidences[i % std::size(kConfidences)];
    d.Source = "front-door";
    d.SnapshotURL = "/api/plugin/snapshots/front-door/" + d.ID + ".jpg";
    out.push_back(std::move(d));
  }
  return out;
}

std::string PageText(const std::vector<Detection>& detections) {
  platform::Result<std::string> text = platform::json::Marshal(detections);
  if (!text) std::abort();
  return *text;
}

// The largest page of whole detections below the feed's read limit.
std::vector<Detection> LargestPage() {
  std::vector<Detection> all = MakeDetections(1);
  const std::size_t per_row = PageText(all).size();
  all = MakeDetections(kMaxPageBytes / per_row);
  while (PageText(all).size() >= kMaxPageBytes) all.pop_back();
  return all;
}

// ---- pelvane ----

// The page as fetchDetections reads it, or nullopt when it does not decode.
std::optional<router::DetectionPage> PelvanePage(std::string_view body) {
  platform::json::FirstValueScanner scanner;
  std::optional<std::size_t> end;
  for (std::size_t at = 0; at < body.size() && !end; at += kFeedChunk) {
    platform::Result<std::optional<std::size_t>> found = scanner.Feed(body.substr(at, kFeedChunk));
    if (!found) return std::nullopt;
    end = *found;
  }
  if (!end) {
    platform::Result<std::size_t> finished = scanner.Finish();
    if (!finished) return std::nullopt;
    end = *finished;
  }
  platform::Result<router::DetectionPage> page =
      router::DetectionPage::Read(std::string(body.substr(0, *end)));
  if (!page) return std::nullopt;
  return *std::move(page);
}

// ---- nlohmann::json ----

template <class T>
void NlohmannField(const nlohmann::json& row, const char* key, T& out) {
  const auto it = row.find(key);
  if (it != row.end() && !it->is_null()) it->get_to(out);
}

bool NlohmannPage(std::string_view body, std::vector<Detection>& page) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_array() || doc.is_null())) return false;
  page.clear();
  page.reserve(doc.size());
  try {
    for (const nlohmann::json& row : doc) {
      Detection& d = page.emplace_back();
      if (row.is_null()) continue;
      if (!row.is_object()) return false;
      NlohmannField(row, "id", d.ID);
      NlohmannField(row, "time_ms", d.TimeMS);
      NlohmannField(row, "playback_ms", d.PlaybackMS);
      NlohmannField(row, "channel", d.Channel);
      NlohmannField(row, "event_type", d.EventType);
      NlohmannField(row, "label", d.Label);
      NlohmannField(row, "confidence", d.Confidence);
      NlohmannField(row, "source", d.Source);
      NlohmannField(row, "snapshot_url", d.SnapshotURL);
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// ---- simdjson on-demand ----

simdjson::error_code SimdjsonRow(simdjson::ondemand::object row, Detection& d) {
  for (auto field : row) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return err;
    simdjson::ondemand::value value = field.value();
    if (value.is_null()) continue;
    std::string_view text;
    simdjson::error_code err = simdjson::SUCCESS;
    if (key == "id") {
      if (!(err = value.get_string().get(text))) d.ID = text;
    } else if (key == "time_ms") {
      err = value.get_int64().get(d.TimeMS);
    } else if (key == "playback_ms") {
      err = value.get_int64().get(d.PlaybackMS);
    } else if (key == "channel") {
      err = value.get_int64().get(d.Channel);
    } else if (key == "event_type") {
      if (!(err = value.get_string().get(text))) d.EventType = text;
    } else if (key == "label") {
      if (!(err = value.get_string().get(text))) d.Label = text;
    } else if (key == "confidence") {
      err = value.get_double().get(d.Confidence);
    } else if (key == "source") {
      if (!(err = value.get_string().get(text))) d.Source = text;
    } else if (key == "snapshot_url") {
      if (!(err = value.get_string().get(text))) d.SnapshotURL = text;
    }
    if (err) return err;
  }
  return simdjson::SUCCESS;
}

bool SimdjsonPage(simdjson::ondemand::parser& parser, const simdjson::padded_string& body,
                  std::vector<Detection>& page) {
  simdjson::ondemand::document doc;
  if (parser.iterate(body).get(doc)) return false;
  simdjson::ondemand::array rows;
  if (doc.get_array().get(rows)) return false;
  page.clear();
  for (auto element : rows) {
    simdjson::ondemand::value row;
    if (element.get(row)) return false;
    Detection& d = page.emplace_back();
    if (row.is_null()) continue;
    simdjson::ondemand::object object;
    if (row.get_object().get(object) || SimdjsonRow(object, d)) return false;
  }
  return true;
}

// ---- the benchmarks ----

struct Page {
  std::vector<Detection> records;  // empty for the page of empty objects
  std::size_t rows;
  std::string text;
  simdjson::padded_string padded;
};

Page MakePage(std::vector<Detection> records) {
  std::string text = PageText(records);
  simdjson::padded_string padded(text);
  const std::size_t rows = records.size();
  return Page{std::move(records), rows, std::move(text), std::move(padded)};
}

const Page& SmallPage() {
  static const Page page = MakePage(MakeDetections(100));
  return page;
}

const Page& BigPage() {
  static const Page page = MakePage(LargestPage());
  return page;
}

// "[{},{},...,{}]" of exactly kMaxPageBytes: every row a detection with every field empty.
const Page& EmptyObjectsPage() {
  static const Page page = [] {
    constexpr std::size_t kRows = (kMaxPageBytes - 1) / 3;
    std::string text = "[";
    for (std::size_t i = 0; i < kRows; ++i) text.append(i == 0 ? "{}" : ",{}");
    text.push_back(']');
    if (text.size() != kMaxPageBytes) std::abort();
    return Page{{}, kRows, std::move(text), simdjson::padded_string()};
  }();
  return page;
}

// The page's record `i`.
const Detection& Want(const Page& page, std::size_t i) {
  static const Detection kEmpty;
  return page.records.empty() ? kEmpty : page.records[i];
}

// Each baseline starts from an empty list, as a reader that holds the page would for every page.
template <class Decode>
void RunBaseline(benchmark::State& state, const Page& page, Decode decode) {
  std::vector<Detection> check;
  if (!decode(check) || check != page.records) {
    state.SkipWithError("the decoder does not give the page's records");
    return;
  }
  for (auto _ : state) {
    std::vector<Detection> out;
    const bool ok = decode(out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.text.size()));
  state.counters["rows"] = static_cast<double>(page.rows);
}

// pelvane reads the page and then visits every row, as a poll cycle that passes them all does.
void RunPelvane(benchmark::State& state, const Page& page) {
  std::optional<router::DetectionPage> check = PelvanePage(page.text);
  std::size_t seen = 0;
  bool same = check.has_value() && check->Size() == page.rows;
  if (same) {
    check->ForEach([&](const Detection& row) {
      same = seen < page.rows && row == Want(page, seen);
      ++seen;
      return same;
    });
  }
  if (!same || seen != page.rows) {
    state.SkipWithError("the decoder does not give the page's records");
    return;
  }
  for (auto _ : state) {
    std::optional<router::DetectionPage> read = PelvanePage(page.text);
    std::int64_t sum = 0;
    read->ForEach([&](const Detection& row) {
      sum += row.TimeMS;
      return true;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.text.size()));
  state.counters["rows"] = static_cast<double>(page.rows);
}

void RegisterAll() {
  for (const auto& [name, page] :
       {std::pair{"page100", &SmallPage}, std::pair{"page4mib", &BigPage}}) {
    const std::string n = name;
    auto get = page;
    benchmark::RegisterBenchmark((n + "/pelvane").c_str(),
                                 [get](benchmark::State& s) { RunPelvane(s, get()); });
    benchmark::RegisterBenchmark((n + "/nlohmann").c_str(), [get](benchmark::State& s) {
      const Page& p = get();
      RunBaseline(s, p, [&](std::vector<Detection>& out) { return NlohmannPage(p.text, out); });
    });
    benchmark::RegisterBenchmark((n + "/simdjson").c_str(), [get](benchmark::State& s) {
      const Page& p = get();
      simdjson::ondemand::parser parser;
      RunBaseline(s, p, [&](std::vector<Detection>& out) {
        return SimdjsonPage(parser, p.padded, out);
      });
    });
  }
  benchmark::RegisterBenchmark("empty4mib/pelvane",
                               [](benchmark::State& s) { RunPelvane(s, EmptyObjectsPage()); });
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
