// Strict JSON reading and writing for plain record structs.
//
// A record describes its fields once, with a JsonFields function found by argument-dependent
// lookup, and that one description drives both writing and reading:
//
//   struct Clip {
//     std::string Stream;
//     std::int64_t FromMS = 0;
//   };
//   constexpr auto JsonFields(std::type_identity<Clip>) {
//     return std::tuple{json::Field("stream", &Clip::Stream),
//                       json::Field("from_ms", &Clip::FromMS)};
//   }
//
// Field types: std::string, std::int64_t, double, bool, a nested record, std::vector of those.
// Only text and list fields may be marked kOmitEmpty.
//
// Writing is compact (no white space), keys in field order, floats as the shortest decimal that
// reads back exactly, strings escaped so that the text is safe inside HTML and JavaScript.
// Reading decodes in one pass straight into the record: keys match exactly first, then ignoring
// letter case; unknown keys are skipped but must hold valid JSON; the later of two duplicate
// keys wins; null leaves a field as it was (a list is emptied); a value of the wrong JSON type, a
// number out of range and malformed JSON anywhere fail the whole read, after which the destination
// holds a partial result that must not be used. Nesting deeper than kMaxDepth fails instead of
// recursing.
//
// Thread safety: every function is reentrant; FirstValueScanner is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::json {

// The deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxDepth = 512;

// Marks a text or list field to be left out of the written object when it is empty.
struct OmitEmptyTag {
  explicit constexpr OmitEmptyTag() = default;
};
inline constexpr OmitEmptyTag kOmitEmpty{};

// One field of a record: its JSON key and the member that holds it.
template <class R, class M>
struct FieldSpec {
  using record_type = R;
  using member_type = M;
  std::string_view key;
  M R::*member;
  bool omit_empty;
};

template <class R, class M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member) {
  return {key, member, false};
}

template <class R>
constexpr FieldSpec<R, std::string> Field(std::string_view key, std::string R::*member,
                                          OmitEmptyTag) {
  return {key, member, true};
}

template <class R, class E>
constexpr FieldSpec<R, std::vector<E>> Field(std::string_view key, std::vector<E> R::*member,
                                             OmitEmptyTag) {
  return {key, member, true};
}

// A type with a JsonFields(std::type_identity<T>) description.
template <class T>
concept Record = std::is_class_v<T> && requires {
  JsonFields(std::type_identity<T>{});
};

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

// What a field may hold.
template <class T>
concept Value = std::same_as<T, std::string> || std::same_as<T, std::int64_t> ||
    std::same_as<T, double> || std::same_as<T, bool> || Record<T> || IsVector<T>::value;

// What may stand at the top of a document: a record or a list.
template <class T>
concept Document = Record<T> || IsVector<T>::value;

// Appends `text` as a JSON string: \" \\ \b \f \n \r \t, \u00xx for other controls, \u003c
// \u003e \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte that is not valid UTF-8.
void AppendString(std::string& out, std::string_view text);

// Appends `v` in decimal.
void AppendInt(std::string& out, std::int64_t v);

// Appends the shortest decimal that reads back as `v`: plain notation for 0 and magnitudes in
// [1e-6, 1e21), otherwise d.ddde±x. Fails, appending nothing, when `v` is NaN or infinite.
Status AppendFloat(std::string& out, double v);

// Appends the compact JSON of `value`. On failure (a float that is not finite) `out` is restored
// to its previous size and the error names the field.
template <Document T>
Status Append(std::string& out, const T& value);

// The compact JSON of `value`, without a trailing line feed.
template <Document T>
Result<std::string> Marshal(const T& value);

// Decodes `text`, which must hold exactly one JSON value with only JSON white space around it,
// into `out`. A record reads from an object (null leaves it unchanged); a list reads from an
// array, replacing its elements (null empties it). Errors name the offending key and byte offset.
template <Document T>
Status Unmarshal(std::string_view text, T& out);

// Decodes the first JSON value of `text` into `out`, as Unmarshal does, and returns the offset of
// the byte after that value. Whatever follows the value is ignored, and a number at the very end
// is taken as complete.
template <Document T>
Result<std::size_t> UnmarshalFirst(std::string_view text, T& out);

// Decodes the first JSON value of `text`, a list of `T`, one element at a time: each element is
// decoded into `element`, reset to its zero state before, and handed to `visit(element)`, which
// returns false to stop early. Null is a list without elements. Memory stays that of one element
// however many there are. Takes and refuses exactly the texts that UnmarshalFirst into a
// std::vector<T> does, with the same errors; the elements before a bad one have been visited by
// then, so a caller that must not act on a list that fails checks it whole first (a visit that
// does nothing).
template <Value T, class Visit>
Status UnmarshalEach(std::string_view text, T& element, Visit&& visit);

// Checks the first JSON value of `text` as UnmarshalEach decodes it, but keeps nothing (texts are
// checked without being copied out), and returns its number of elements; fails with the error
// that UnmarshalEach gives.
template <Value T>
Result<std::size_t> CountEach(std::string_view text);

// Finds where the first JSON value of a byte stream ends, fed a chunk at a time, so that a reader
// can stop reading as soon as that value is complete. It checks only what it needs to find the
// end (strings, bracket pairs, depth, the form of a top-level number or literal); the decoder
// checks the rest. Typical use, with the body read up to a limit:
//
//   FirstValueScanner scanner;
//   for each chunk read: body += chunk; end = scanner.Feed(chunk); stop on error or once *end
//   at the end of the stream or the limit: end = scanner.Finish()
//   then UnmarshalFirst(body, page)
class FirstValueScanner {
 public:
  // Takes the next bytes of the stream. Returns the offset, counted from the first byte of the
  // stream, just past the first value once that is known; std::nullopt while more bytes are
  // needed; an error as soon as the bytes cannot form a value. After the end is found, further
  // calls return it again without looking at their bytes. After an error the scanner is spent.
  Result<std::optional<std::size_t>> Feed(std::string_view chunk);

  // Tells the scanner that the stream ended (or that the reader stopped at its limit). Returns
  // the end of the first value, which for a top-level number may be the end of the stream, or
  // an error when the value is incomplete.
  Result<std::size_t> Finish();

 private:
  enum class State : std::uint8_t {
    kStart,          // before the value, skipping white space
    kNested,         // inside an array or object, outside strings
    kString,         // inside a string
    kStringEscape,   // after a backslash inside a string
    kLiteral,        // inside true, false or null at the top level
    kNumberSign,     // top-level number: after "-"
    kNumberZero,     // after a leading "0"
    kNumberInt,      // in the integer digits
    kNumberDot,      // after "."
    kNumberFrac,     // in the fraction digits
    kNumberE,        // after "e" or "E"
    kNumberExpSign,  // after the exponent's sign
    kNumberExp,      // in the exponent digits
    kDone,
  };

  static std::unexpected<Error> Fail(std::string_view what, std::size_t offset);

  State state_ = State::kStart;
  int depth_ = 0;
  std::array<std::uint64_t, kMaxDepth / 64> in_object_{};  // one bit per open bracket
  std::string_view literal_rest_;  // bytes still expected of a top-level literal
  std::size_t offset_ = 0;         // bytes fed so far
  std::size_t end_ = 0;            // the end of the value once state_ is kDone
};

namespace detail {

// The reading position and error state of one decode. Scalars and syntax are handled here; the
// templates below walk records and lists. Functions that return bool return false after
// recording an error.
class Decoder {
 public:
  explicit Decoder(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Skips white space and returns the next byte, or -1 at the end of the input.
  int PeekValue() {
    while (p_ != end_ && IsJsonSpace(*p_)) ++p_;
    return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  }

  // The scalar readers expect PeekValue() to have been called. They accept null and leave `out`
  // unchanged, and fail on a value of another JSON type.
  bool ReadString(std::string& out);
  bool ReadInt(std::int64_t& out);
  bool ReadFloat(double& out);
  bool ReadBool(bool& out);
  bool ReadNull();

  // Skips one complete value of any type, checking its syntax.
  bool SkipValue();

  // From now on ReadString checks a string, escapes and all, but leaves `out` as it was.
  void CheckOnly() { check_only_ = true; }

  // Containers. Enter* consume the opening bracket at the current position and return false when
  // the depth limit is reached. The First* and Next* calls report whether an element follows and
  // leave the position at it: kEnd consumes the closing bracket.
  enum class Step : std::uint8_t { kItem, kEnd, kError };
  bool EnterObject() { return Enter(); }
  bool EnterArray() { return Enter(); }
  Step FirstMember();
  Step NextMember();
  Step FirstElement();
  Step NextElement();

  // Reads an object key and the colon after it. The key views the input or an internal buffer
  // that stays valid until the next key is read.
  bool ReadKey(std::string_view& key);

  // Fails because the value here is not of the `expected` kind ("an object"); also reports
  // malformed input or the end of input when that is what is here.
  bool Mismatch(const char* expected);

  // Checks that only white space remains.
  bool ExpectEnd();

  // Adds one step to the path of the error being unwound: a key or a list index.
  void PrependKey(std::string_view key);
  void PrependIndex(std::size_t index);

  // The recorded error with its path and offset.
  Error TakeError();

 private:
  static bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  bool Enter() {
    if (depth_ == kMaxDepth) return DepthExceeded();
    ++depth_;
    ++p_;
    return true;
  }
  bool DepthExceeded();
  bool Fail(std::string what);
  bool FailAt(std::string what, const char* at);
  bool Invalid(const char* context);
  bool UnexpectedEnd();
  bool ScanString(std::string_view& text, std::string* buf);
  bool ScanNumber(const char*& start, bool& integral);
  bool ScanLiteral(std::string_view word);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool check_only_ = false;
  std::string key_buffer_;  // keys that hold escapes or invalid UTF-8, decoded
  std::string error_;       // what went wrong, with its offset
  std::string path_;        // where, built while the error unwinds
};

// The index of the field whose key is `key`: exactly, or failing that ignoring letter case;
// `count` when none matches.
std::size_t MatchKey(const std::string_view* keys, std::size_t count, std::string_view key);

template <class T>
inline constexpr auto kFields = JsonFields(std::type_identity<T>{});

template <class T>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>>;

template <class T>
inline constexpr auto kKeys = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(kFields<T>).key...};
}
(std::make_index_sequence<kFieldCount<T>>{});

template <class T>
consteval bool FieldTypesSupported() {
  return std::apply(
      [](const auto&... f) {
        return (Value<typename std::remove_cvref_t<decltype(f)>::member_type> && ...);
      },
      kFields<T>);
}

// ---- reading ----

template <Value M>
bool DecodeValue(Decoder& d, M& v);

// Gives a reused value the zero state that a fresh one has, keeping string capacity.
template <Value M>
void Reset(M& v) {
  if constexpr (std::same_as<M, std::string> || IsVector<M>::value) {
    v.clear();
  } else if constexpr (Record<M>) {
    std::apply([&](const auto&... f) { (Reset(v.*(f.member)), ...); }, kFields<M>);
  } else {
    v = M{};
  }
}

template <Record T>
bool DecodeRecord(Decoder& d, T& rec) {
  static_assert(FieldTypesSupported<T>(), "a JSON field has an unsupported type");
  const int c = d.PeekValue();
  if (c == 'n') return d.ReadNull();
  if (c != '{') return d.Mismatch("an object");
  if (!d.EnterObject()) return false;
  Decoder::Step step = d.FirstMember();
  std::size_t hint = 0;  // keys mostly come in field order: try the field after the last first
  while (step == Decoder::Step::kItem) {
    std::string_view key;
    if (!d.ReadKey(key)) return false;
    const std::size_t i = hint < kFieldCount<T> && kKeys<T>[hint] == key
                              ? hint
                              : MatchKey(kKeys<T>.data(), kFieldCount<T>, key);
    if (i == kFieldCount<T>) {
      if (!d.SkipValue()) {
        d.PrependKey(key);
        return false;
      }
    } else {
      const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool r = false;
        static_cast<void>(
            ((i == I ? (r = DecodeValue(d, rec.*(std::get<I>(kFields<T>).member)), true) : false) ||
             ...));
        return r;
      }
      (std::make_index_sequence<kFieldCount<T>>{});
      if (!ok) {
        d.PrependKey(kKeys<T>[i]);
        return false;
      }
      hint = i + 1;
    }
    step = d.NextMember();
  }
  return step == Decoder::Step::kEnd;
}

// Walks the array at the current position, or null, which has no elements. Element n decodes
// into the value that `slot(n)` returns, which must be in its zero state; then `take(n)` says
// whether to go on (false stops the walk, without error, right after that element). Returns false
// on an error; `count` tells how many elements were decoded.
template <class Slot, class Take>
bool DecodeElements(Decoder& d, Slot&& slot, Take&& take, std::size_t& count) {
  count = 0;
  const int c = d.PeekValue();
  if (c == 'n') return d.ReadNull();
  if (c != '[') return d.Mismatch("an array");
  if (!d.EnterArray()) return false;
  Decoder::Step step = d.FirstElement();
  while (step == Decoder::Step::kItem) {
    if (!DecodeValue(d, slot(count))) {
      d.PrependIndex(count);
      return false;
    }
    if (!take(count++)) return true;
    step = d.NextElement();
  }
  return step == Decoder::Step::kEnd;
}

template <class E, class A>
bool DecodeList(Decoder& d, std::vector<E, A>& list) {
  std::size_t n = 0;
  const auto slot = [&](std::size_t i) -> E& {
    if (i < list.size()) {
      Reset(list[i]);
      return list[i];
    }
    return list.emplace_back();
  };
  if (!DecodeElements(d, slot, [](std::size_t) { return true; }, n)) return false;
  list.resize(n);
  return true;
}

template <Value M>
bool DecodeValue(Decoder& d, M& v) {
  if constexpr (std::same_as<M, std::string>) {
    d.PeekValue();
    return d.ReadString(v);
  } else if constexpr (std::same_as<M, std::int64_t>) {
    d.PeekValue();
    return d.ReadInt(v);
  } else if constexpr (std::same_as<M, double>) {
    d.PeekValue();
    return d.ReadFloat(v);
  } else if constexpr (std::same_as<M, bool>) {
    d.PeekValue();
    return d.ReadBool(v);
  } else if constexpr (IsVector<M>::value) {
    return DecodeList(d, v);
  } else {
    return DecodeRecord(d, v);
  }
}

// ---- writing ----

// Carries the path of a failed write back to the caller.
struct WriteFailure {
  std::string path;
  std::string what;
};

template <Value M>
bool EncodeValue(std::string& out, const M& v, WriteFailure& failure);

template <Record T>
bool EncodeRecord(std::string& out, const T& rec, WriteFailure& failure) {
  static_assert(FieldTypesSupported<T>(), "a JSON field has an unsupported type");
  out.push_back('{');
  bool first = true;
  const bool ok = std::apply(
      [&](const auto&... f) {
        return ([&] {
          const auto& v = rec.*(f.member);
          using M = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::same_as<M, std::string> || IsVector<M>::value) {
            if (f.omit_empty && v.empty()) return true;
          }
          if (!first) out.push_back(',');
          first = false;
          AppendString(out, f.key);
          out.push_back(':');
          if (EncodeValue(out, v, failure)) return true;
          failure.path.insert(0, failure.path.empty() || failure.path[0] == '[' ? "" : ".");
          failure.path.insert(0, f.key);
          return false;
        }() && ...);
      },
      kFields<T>);
  out.push_back('}');
  return ok;
}

template <Value M>
bool EncodeValue(std::string& out, const M& v, WriteFailure& failure) {
  if constexpr (std::same_as<M, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::same_as<M, std::int64_t>) {
    AppendInt(out, v);
  } else if constexpr (std::same_as<M, double>) {
    if (auto st = AppendFloat(out, v); !st) {
      failure.what = st.error().Message();
      return false;
    }
  } else if constexpr (std::same_as<M, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (IsVector<M>::value) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.push_back(',');
      if (!EncodeValue(out, v[i], failure)) {
        failure.path.insert(0, failure.path.empty() || failure.path[0] == '[' ? "" : ".");
        failure.path.insert(0, "[" + std::to_string(i) + "]");
        return false;
      }
    }
    out.push_back(']');
  } else {
    return EncodeRecord(out, v, failure);
  }
  return true;
}

}  // namespace detail

template <Document T>
Status Append(std::string& out, const T& value) {
  const std::size_t size = out.size();
  detail::WriteFailure failure;
  if (detail::EncodeValue(out, value, failure)) return {};
  out.resize(size);
  if (failure.path.empty()) return Fail(std::move(failure.what));
  return Fail(failure.path + ": " + failure.what);
}

template <Document T>
Result<std::string> Marshal(const T& value) {
  std::string out;
  PLATFORM_RETURN_IF_ERROR(Append(out, value));
  return out;
}

template <Document T>
Status Unmarshal(std::string_view text, T& out) {
  detail::Decoder d(text);
  if (!detail::DecodeValue(d, out) || !d.ExpectEnd()) return Fail(d.TakeError());
  return {};
}

template <Document T>
Result<std::size_t> UnmarshalFirst(std::string_view text, T& out) {
  detail::Decoder d(text);
  if (!detail::DecodeValue(d, out)) return Fail(d.TakeError());
  return d.Offset();
}

namespace detail {

// Walks the list at the start of `d`'s text, each element decoded into `element`; see
// DecodeElements.
template <Value T, class Take>
Result<std::size_t> EachElement(Decoder& d, T& element, Take&& take) {
  std::size_t count = 0;
  const auto slot = [&](std::size_t) -> T& {
    Reset(element);
    return element;
  };
  if (!DecodeElements(d, slot, take, count)) return Fail(d.TakeError());
  return count;
}

}  // namespace detail

template <Value T, class Visit>
Status UnmarshalEach(std::string_view text, T& element, Visit&& visit) {
  detail::Decoder d(text);
  PLATFORM_RETURN_IF_ERROR(detail::EachElement(
      d, element, [&](std::size_t) { return static_cast<bool>(visit(std::as_const(element))); }));
  return {};
}

template <Value T>
Result<std::size_t> CountEach(std::string_view text) {
  detail::Decoder d(text);
  d.CheckOnly();
  T element;
  return detail::EachElement(d, element, [](std::size_t) { return true; });
}

}  // namespace platform::json
