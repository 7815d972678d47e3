/*
 * Checks that JSON is written, read and scanned with the exact bytes, records, offsets and error
 * messages expected. Small record types describe their keys through JsonFields overloads, and
 * short helpers reduce a call to a plain string, so a table row can hold a result or an error
 * text. Many tests walk such a table under SCOPED_TRACE, which names the failing row. Expected
 * messages carry byte offsets, so editing an input usually means recomputing its offset. The
 * scanner tests feed one body in several chunk sizes and demand the same answer, because the
 * scanner's state has to survive a cut at any byte.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace json = platform::json;

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  bool operator==(const Inner&) const = default;
};

// The tag argument carries the record type without building a record. Argument-dependent lookup
// can find this overload because Inner is a template argument of the tag. The tuple order is the
// order in which the keys are written.
constexpr auto JsonFields(std::type_identity<Inner>) {
  return std::tuple{json::Field("name", &Inner::Name), json::Field("count", &Inner::Count)};
}

// Covers each kind of field the tests use: string, integer, float, boolean, nested record and list
// of records. The tests fill it by position, as in {"t", -7, 0.25, ...}, so reordering the members
// breaks those initialisers.
struct Sample {
  std::string Text;
  std::int64_t Int = 0;
  double Float = 0;
  bool Flag = false;
  Inner Nested;
  std::vector<Inner> Items;
  std::string Note;
  bool operator==(const Sample&) const = default;
};

// Only "note" has kOmitEmpty. An empty Note therefore vanishes from the output, while an empty
// Text or Items is still written as "" or [].
constexpr auto JsonFields(std::type_identity<Sample>) {
  return std::tuple{json::Field("text", &Sample::Text),
                    json::Field("int", &Sample::Int),
                    json::Field("float", &Sample::Float),
                    json::Field("flag", &Sample::Flag),
                    json::Field("nested", &Sample::Nested),
                    json::Field("items", &Sample::Items),
                    json::Field("note", &Sample::Note, json::kOmitEmpty)};
}

// Two keys that differ only in case: the exact one must win.
struct Cased {
  std::int64_t Lower = 0;
  std::int64_t Upper = 0;
};

constexpr auto JsonFields(std::type_identity<Cased>) {
  return std::tuple{json::Field("k", &Cased::Lower), json::Field("K", &Cased::Upper)};
}

std::string Str(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// A failed conversion is recorded as a test failure but does not stop the caller, which then
// compares whatever text is in `out`.
std::string Float(double v) {
  std::string out;
  EXPECT_TRUE(json::AppendFloat(out, v));
  return out;
}

// Reads `text` into a fresh Sample and returns the error text, or "" on success.
std::string ReadError(std::string_view text) {
  Sample s;
  auto st = json::Unmarshal(text, s);
  // The empty string stands for success, so tests for malformed input need only check that the
  // result is not "".
  return st ? "" : st.error().Message();
}

// The rows pin the shortest digits that read back to the same double, as in 0.30000000000000004,
// and both switches to exponent form: 0.000001 stays plain but 0.0000001 becomes 1e-7, and 1e20
// stays plain but 1e21 becomes 1e+21. Positive exponents carry a plus sign, and negative zero
// keeps its minus.
TEST(JsonWrite, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1, "1"},
      {42, "42"},
      {-2.5, "-2.5"},
      {0.91, "0.91"},
      {0.000001, "0.000001"},
      {-0.0000012345, "-0.0000012345"},
      {0.0000001, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, Float(c.v));
  }
}

TEST(JsonWrite, NonFiniteFloatsFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // Starting from a non-empty string shows that a failed append leaves the earlier content alone
    // and adds nothing.
    std::string out = "x";
    EXPECT_FALSE(json::AppendFloat(out, v));
    EXPECT_EQ("x", out);
  }
}

TEST(JsonWrite, Strings) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "cam1", R"("cam1")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html", "a<b&c>", R"("a\u003cb\u0026c\u003e")"},
      {"slash and DEL", "/\x7f", "\"/\x7f\""},
      {"line separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"valid non-ASCII", "é€😀\uFFFD", "\"é€😀\uFFFD\""},
      {"lone byte", "a\xff", R"("a\ufffd")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Str(c.in));
  }
}

// The zero record shows which empty values are still written; the filled one shows "note"
// returning at the end, in its field position.
TEST(JsonWrite, RecordKeysInFieldOrderWithOmitEmpty) {
  Sample s;
  EXPECT_EQ(
      R"({"text":"","int":0,"float":0,"flag":false,"nested":{"name":"","count":0},"items":[]})",
      json::Marshal(s).value());

  s = {"t", -7, 0.25, true, {"n", 3}, {{"a", 1}, {"b", 2}}, "x"};
  EXPECT_EQ(R"({"text":"t","int":-7,"float":0.25,"flag":true,"nested":{"name":"n","count":3},)"
            R"("items":[{"name":"a","count":1},{"name":"b","count":2}],"note":"x"})",
            json::Marshal(s).value());
}

TEST(JsonWrite, NonFiniteFieldFailsNamingItAndRestoresOutput) {
  Sample bad;
  bad.Float = std::nan("");
  std::string out = "prefix";
  // The bad value sits in the second element, so a good element precedes the failure. The output
  // must still return to "prefix", and the message must give the path from the list index down to
  // the field.
  auto st = json::Append(out, std::vector<Sample>{Sample{}, bad});
  ASSERT_FALSE(st);
  EXPECT_EQ("[1].float: unsupported value NaN", st.error().Message());
  EXPECT_EQ("prefix", out);
}

TEST(JsonRead, FillsEveryFieldType) {
  Sample s;
  ASSERT_TRUE(json::Unmarshal(
      R"( {"text":"t","int":-7,"float":2.5e-1,"flag":true,"nested":{"name":"n","count":3},
          "items":[{"name":"a","count":1},null,{"count":2}],"note":""} )",
      s));
  // The null element becomes a zero record, and the element without a name gets an empty one. The
  // white space around the document is accepted as well.
  EXPECT_EQ((Sample{"t", -7, 0.25, true, {"n", 3}, {{"a", 1}, {}, {"", 2}}, ""}), s);
}

// The values are picked to strain both directions: characters that are written as escapes, both
// ends of the int64 range, and a very small float that must return bit for bit equal in value.
TEST(JsonRead, RoundTrip) {
  const Sample s{"a<b>\"é\n",
                 std::numeric_limits<std::int64_t>::min(),
                 1e-300,
                 true,
                 {"\u2028", std::numeric_limits<std::int64_t>::max()},
                 {{"x", 1}},
                 "n"};
  Sample back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(s).value(), back));
  EXPECT_EQ(s, back);
}

// Each row reads into a fresh Sample, so 0 and "" mean that the field was never set. Duplicates
// apply in document order even when their case differs: "text":"a" followed by "TEXT":"e" leaves
// "e". A null after a value does not reset it, so "int":7 followed by "int":null stays 7.
TEST(JsonRead, KeyMatching) {
  struct Case {
    const char* name;
    const char* in;
    std::int64_t want_int;
    std::string want_text;
  } cases[] = {
      {"exact", R"({"int":1,"text":"a"})", 1, "a"},
      {"any case", R"({"INT":2,"TeXt":"b"})", 2, "b"},
      {"escaped key", R"({"\u0069nt":3})", 3, ""},
      {"unknown keys skipped", R"({"zone":{"a":[1,{"b":null}],"c":"\u00e9"},"int":5,"x":[]})", 5,
       ""},
      {"later duplicate wins", R"({"int":1,"int":6,"text":"a","TEXT":"e"})", 6, "e"},
      {"null leaves field", R"({"int":7,"int":null,"text":null})", 7, ""},
      {"non-ASCII key is not folded otherwise", "{\"\xc3\xadnt\":9}", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    ASSERT_TRUE(json::Unmarshal(c.in, s)) << ReadError(c.in);
    EXPECT_EQ(c.want_int, s.Int);
    EXPECT_EQ(c.want_text, s.Text);
  }

  // The two non-ASCII runes whose case folding reaches an ASCII letter, raw and escaped.
  for (const char* in : {"{\"ne\u017fted\":{\"count\":4}}", R"({"ne\u017Fted":{"count":4}})"}) {
    SCOPED_TRACE(in);
    Sample s;
    ASSERT_TRUE(json::Unmarshal(in, s));
    EXPECT_EQ(4, s.Nested.Count);
  }

  // "K" would also fold to the field "k", which is listed first. Upper receiving 1 shows that an
  // exact match is preferred over the first field that merely folds.
  Cased cased;
  ASSERT_TRUE(json::Unmarshal(R"({"K":1,"k":2})", cased));
  EXPECT_EQ(2, cased.Lower);
  EXPECT_EQ(1, cased.Upper);
  // "\u212a" (Kelvin) folds to k but is not an exact match, so the first field that folds wins.
  cased = {};
  ASSERT_TRUE(json::Unmarshal("{\"\u212a\":3}", cased));
  EXPECT_EQ(3, cased.Lower);
}

// The second object is read into the record already there, so the name "a" survives while the
// count changes from 1 to 2.
TEST(JsonRead, NestedDuplicatesMergeFieldByField) {
  Sample s;
  ASSERT_TRUE(json::Unmarshal(R"({"nested":{"name":"a","count":1},"nested":{"count":2}})", s));
  EXPECT_EQ((Inner{"a", 2}), s.Nested);
}

// A top-level null means different things by target: a record keeps its contents, so Int stays 9,
// while a list is emptied.
TEST(JsonRead, NullsAtTheTopAndInLists) {
  Sample s;
  s.Int = 9;
  ASSERT_TRUE(json::Unmarshal(" null ", s));
  EXPECT_EQ(9, s.Int);

  std::vector<Inner> list{{"old", 1}};
  ASSERT_TRUE(json::Unmarshal("null", list));
  EXPECT_TRUE(list.empty());

  // Elements are decoded into zero records even when the list held values before.
  list = {{"stale", 5}, {"stale", 6}, {"stale", 7}};
  ASSERT_TRUE(json::Unmarshal(R"([null,{"count":1}])", list));
  EXPECT_EQ((std::vector<Inner>{{}, {"", 1}}), list);
}

// Integers are tried at both ends of the int64 range, and "-0" reads as plain 0. For floats, a
// magnitude too small to represent becomes zero with its sign kept, as with 1e-400 and -1e-400,
// rather than an error. 4e-324 rounds to the smallest subnormal double, written 5e-324.
TEST(JsonRead, NumberTypes) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* in;
    std::int64_t want;
  } ints[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-17", -17},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.in);
    Sample s;
    // The number is spliced in as raw text, so the reader sees exactly the spelling in the table.
    ASSERT_TRUE(json::Unmarshal(std::string(R"({"int":)") + c.in + "}", s));
    EXPECT_EQ(c.want, s.Int);
  }

  struct FloatCase {
    const char* in;
    double want;
  } floats[] = {
      {"1", 1.0},
      {"-2.5", -2.5},
      {"2.5E+3", 2500},
      {"1e-2", 0.01},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.000e999999", 0.0},
      {"123e-400", 0.0},
      {"4e-324", 5e-324},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.in);
    Sample s;
    ASSERT_TRUE(json::Unmarshal(std::string(R"({"float":)") + c.in + "}", s));
    EXPECT_EQ(c.want, s.Float);
    // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign; this one does.
    EXPECT_EQ(std::signbit(c.want), std::signbit(s.Float));
  }
}

// A message gives the path, what was expected and found, and the offset where the value starts in
// the whole document: {"int": fills bytes 0 to 6, so its value is at 7. An integer field refuses
// any fraction or exponent, even where the value is whole, as in 5.0 or 1e3. The two long integers
// lie one past either end of the int64 range. A mismatch at the top level has no path to name.
TEST(JsonRead, TypeMismatchesFailNamingTheField) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"int":5.0})", "int: number 5.0 is not an integer at offset 7"},
      {R"({"int":1e3})", "int: number 1e3 is not an integer at offset 7"},
      {R"({"int":-0.0})", "int: number -0.0 is not an integer at offset 7"},
      {R"({"int":9223372036854775808})",
       "int: number 9223372036854775808 is out of the int64 range at offset 7"},
      {R"({"int":-9223372036854775809})",
       "int: number -9223372036854775809 is out of the int64 range at offset 7"},
      {R"({"int":"5"})", "int: expected an integer, found a string at offset 7"},
      {R"({"float":1e400})", "float: number 1e400 is out of the float64 range at offset 9"},
      {R"({"float":-1.8e308})", "float: number -1.8e308 is out of the float64 range at offset 9"},
      {R"({"float":true})", "float: expected a number, found a boolean at offset 9"},
      {R"({"text":5})", "text: expected a string, found a number at offset 8"},
      {R"({"flag":"true"})", "flag: expected a boolean, found a string at offset 8"},
      {R"({"nested":[]})", "nested: expected an object, found an array at offset 10"},
      {R"({"items":{}})", "items: expected an array, found an object at offset 9"},
      {R"({"items":[{},{"count":"x"}]})",
       "items[1].count: expected an integer, found a string at offset 22"},
      {R"({"nested":{"name":{}}})", "nested.name: expected a string, found an object at offset 18"},
      {"[]", "expected an object, found an array at offset 0"},
      {R"("x")", "expected an object, found a string at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, ReadError(c.in));
  }
}

TEST(JsonRead, StringDecoding) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("abc")", "abc"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u0041\u00e9\u20AC")", "Aé€"},
      {"surrogate pair", R"("\ud83d\ude00")", "😀"},
      {"lone high surrogate", R"("\ud83dx")", "\uFFFDx"},
      {"lone low surrogate", R"("\ude00")", "\uFFFD"},
      {"high then non-surrogate escape", R"("\ud83d\u0041")", "\uFFFDA"},
      {"two highs then low", R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {"reversed pair", R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {"escaped NUL", R"("\u0000")", std::string(1, '\0')},
      {"raw UTF-8", "\"é😀\"", "é😀"},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"truncated sequence", "\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"invalid byte after escape", "\"\\n\xc0\"", "\n\uFFFD"},
      {"DEL is allowed", "\"\x7f\"", "\x7f"},
      {"long plain text", "\"" + std::string(100, 'x') + "\"", std::string(100, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    // Old content shows that decoding replaces the string instead of appending to it.
    s.Text = "previous content";
    ASSERT_TRUE(json::Unmarshal(R"({"text":)" + c.in + "}", s)) << ReadError(c.in);
    EXPECT_EQ(c.want, s.Text);
  }
}

TEST(JsonRead, SpecialBytesAtEveryPositionOfAString) {
  // The reader scans plain runs several bytes at a time; a special byte must be found wherever
  // it falls in such a run.
  struct Special {
    std::string raw;      // as written inside the JSON string
    std::string decoded;  // as read back
  } specials[] = {{R"(\")", "\""}, {R"(\n)", "\n"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\uFFFD"}};
  for (const auto& sp : specials) {
    // Offsets 0 to 17 cover two full blocks of eight bytes and the start of a third, so the byte
    // lands at each place within a block.
    for (std::size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(sp.decoded + " at " + std::to_string(at));
      const std::string pad(at, 'a');
      Sample s;
      ASSERT_TRUE(json::Unmarshal(R"({"text":")" + pad + sp.raw + "bcdefghij\"}", s));
      EXPECT_EQ(pad + sp.decoded + "bcdefghij", s.Text);
      // A raw control byte must be refused at the same positions. Its literal stands apart from
      // the letters after it, which begin with hex digits and would extend the \x escape.
      EXPECT_NE("", ReadError(R"({"text":")" + pad + "\x01" + "bcdefghij\"}"));
    }
  }
}

// Values under unknown keys such as "zone" are skipped but still checked, so a bad escape or
// bracket inside them fails the document. The table asks only for some error; the exact messages
// after it pin the wording and the position.
TEST(JsonRead, MalformedAndTruncatedDocumentsFail) {
  struct Case {
    const char* reason;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \n\t "},
      {"truncated object", R"({"int":1)"},
      {"truncated key", R"({"in)"},
      {"missing value", R"({"int":})"},
      {"missing colon", R"({"int" 1})"},
      {"trailing comma in object", R"({"int":1,})"},
      {"trailing comma in list", R"({"items":[{},]})"},
      {"missing comma", R"({"int":1 "text":"a"})"},
      {"single quotes", R"({'int':1})"},
      {"unquoted key", R"({int:1})"},
      {"leading zero", R"({"int":01})"},
      {"plus sign", R"({"int":+1})"},
      {"bare minus", R"({"int":-})"},
      {"point without digits", R"({"float":1.})"},
      {"exponent without digits", R"({"float":1e+})"},
      {"leading point", R"({"float":.5})"},
      {"NaN literal", R"({"float":NaN})"},
      {"bad literal", R"({"flag":tru})"},
      {"literal prefix", R"({"flag":trueish})"},
      {"truncated literal", R"({"flag":nu)"},
      {"raw control in string", "{\"text\":\"a\x01\"}"},
      {"raw newline in string", "{\"text\":\"a\nb\"}"},
      {"bad escape", R"({"text":"\x41"})"},
      {"short unicode escape", R"({"text":"\u12"})"},
      {"non-hex unicode escape", R"({"text":"\u12g4"})"},
      {"truncated string", R"({"text":"abc)"},
      {"truncated escape", R"({"text":"abc\)"},
      {"unterminated list", R"({"items":[{})"},
      {"mismatched brackets", R"({"items":[}})"},
      {"bad value in skipped key", R"({"zone":[1,2,}],"int":1})"},
      {"bad escape in skipped key", R"({"zone":"\q"})"},
      {"truncated skipped value", R"({"zone":{"a":[)"},
      {"bad key in skipped object", R"({"zone":{1:2}})"},
      {"second value", R"({} {})"},
      {"trailing garbage", R"({}x)"},
      {"comment", R"({} // done)"},
      {"bad white space", "{\"int\":\v1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_NE("", ReadError(c.in));
  }
  EXPECT_EQ("unexpected end of input at offset 0", ReadError(""));
  EXPECT_EQ("unexpected end of input at offset 8", ReadError(R"({"int":1)"));
  // The 0 is already a complete number, so the 1 at offset 8 is reported as a stray byte after a
  // finished pair.
  EXPECT_EQ("invalid character '1' after object key:value pair at offset 8",
            ReadError(R"({"int":01})"));
  // The path names the key even though the record has no such field.
  EXPECT_EQ("zone: invalid character '}' looking for beginning of value at offset 13",
            ReadError(R"({"zone":[1,2,}],"int":1})"));
  EXPECT_EQ("invalid character 'x' after top-level value at offset 2", ReadError("{}x"));
}

TEST(JsonRead, DeepNestingFailsWithoutRecursion) {
  const std::string deep(100000, '[');
  std::vector<Sample> list;
  // The list takes the first bracket and its element 0 meets the second, so the type mismatch at
  // offset 1 is reported long before depth matters.
  auto st = json::Unmarshal(deep, list);
  ASSERT_FALSE(st);
  EXPECT_EQ("[0]: expected an object, found an array at offset 1", st.error().Message());

  // Skipped values count every level; the limit is reached, not the stack.
  EXPECT_EQ("zone: nesting deeper than 512 levels at offset 519",
            ReadError(R"({"zone":)" + deep + "}"));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  // Each {"a": takes five bytes, so the 512th inner object starts at 8 + 511 * 5 = 2563.
  EXPECT_EQ("zone: nesting deeper than 512 levels at offset 2563",
            ReadError(R"({"zone":)" + objects));

  // The object itself is one level, so 511 more fit.
  EXPECT_EQ("", ReadError(R"({"zone":)" + std::string(511, '[') + std::string(511, ']') + "}"));
  EXPECT_NE("", ReadError(R"({"zone":)" + std::string(512, '[') + std::string(512, ']') + "}"));
}

// The returned end counts leading white space but nothing after the value: " [ ] trailing garbage"
// gives 4. Bytes after the end are not an error here, unlike with Unmarshal.
TEST(JsonRead, FirstValueOnly) {
  struct Case {
    const char* in;
    std::size_t want_end;
  } cases[] = {
      {"[]", 2},     {" [ ] trailing garbage", 4}, {"null]", 4}, {"[{\"count\":1}]{", 13},
      {"\n[]\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<Inner> list;
    auto end = json::UnmarshalFirst(c.in, list);
    ASSERT_TRUE(end) << end.error().Message();
    EXPECT_EQ(c.want_end, *end);
  }
  std::vector<Inner> list;
  // No end is reported for empty or truncated input, nor for a complete value of the wrong type: 5
  // and {} are valid JSON but not lists.
  EXPECT_FALSE(json::UnmarshalFirst("", list));
  EXPECT_FALSE(json::UnmarshalFirst("[{}", list));
  EXPECT_FALSE(json::UnmarshalFirst("5", list));
  EXPECT_FALSE(json::UnmarshalFirst("{}", list));
}

TEST(JsonRead, EachElementInTurnAgreesWithTheWholeList) {
  // Each element reads into the one reused record as into a fresh one: nothing of the element
  // before it survives, not even through a null field or a null element. Strings with escapes and
  // invalid UTF-8 take the slow path, which counting runs without keeping the text.
  const char* texts[] = {
      "null",
      "[]",
      R"([{"name":"a","count":2},{"count":3},null,{"name":null},{"NAME":"b"}] trailing)",
      R"([{"name":"a"},{"count":"3"}])",
      R"([{"name":"a"},{"count":1e3}])",
      R"([{"name":"a"},5])",
      R"([{"name":"a"},{"name":"b"})",
      R"({"name":"a"})",
      "",
      "[{\"name\":\"\\u00e9\\n\\ud800x\\\"\"},{\"name\":\"b\xFF\"}]",
      R"([{"name":"ok"},{"name":"\x"}])",
      "[{\"name\":\"a\nb\"}]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::vector<Inner> whole;
    // The whole-list read serves as the reference that both other ways of reading must match, in
    // success and in error text.
    const auto want = json::UnmarshalFirst(text, whole);

    std::vector<Inner> seen;
    // The stale values would show up in the first element seen if the record were not reset before
    // reading into it.
    Inner element{"stale", 99};
    const auto got = json::UnmarshalEach(text, element, [&](const Inner& e) {
      seen.push_back(e);
      return true;
    });
    ASSERT_EQ(want.has_value(), got.has_value());
    // Counting checks the same way without keeping anything.
    const auto count = json::CountEach<Inner>(text);
    ASSERT_EQ(want.has_value(), count.has_value());
    // On success the elements and their number must agree. On failure only the messages are
    // compared, so counting has to detect wrong field types as well, such as "count":"3".
    if (want) {
      EXPECT_EQ(whole, seen);
      EXPECT_EQ(whole.size(), *count);
    } else {
      EXPECT_EQ(want.error().Message(), got.error().Message());
      EXPECT_EQ(want.error().Message(), count.error().Message());
    }
  }

  // A visit that returns false ends the walk there, without error.
  int visits = 0;
  Inner element;
  // The visit returns true for the first element and false for the second. The third holds a bad
  // count, so success also shows that it was not read.
  EXPECT_TRUE(json::UnmarshalEach(R"([{},{},{"count":"bad"}])", element,
                                  [&](const Inner&) { return ++visits < 2; }));
  EXPECT_EQ(2, visits);
}

// Feeds `body` to a scanner in chunks of `chunk` bytes and returns the end it reports, or the
// error text.
std::string ScanEnd(std::string_view body, std::size_t chunk) {
  json::FirstValueScanner scanner;
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    auto r = scanner.Feed(body.substr(i, chunk));
    if (!r) return r.error().Message();
    if (r->has_value()) return std::to_string(**r);
  }
  auto end = scanner.Finish();
  return end ? std::to_string(*end) : end.error().Message();
}

// Each body is fed whole, byte by byte and in threes, and must give the same answer. Brackets
// inside strings do not count: in the "nested" row the "]}" text is passed over and the end is 21.
// "-12.5e+3," ends at 8, before the comma that reveals it, while "  120" has no such byte and gets
// its 5 from Finish. In "too deep", 512 brackets fill offsets 0 to 511, so the failing one is at
// 512.
TEST(JsonScanner, FindsTheEndOfTheFirstValue) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"empty list", "[]", "2"},
      {"list then more", " [1, 2]\n[", "7"},
      {"nested", R"([{"a":[{}],"b":"]}"}] x)", "21"},
      {"escaped quote in string", R"(["\"]", 1] x)", "10"},
      {"escaped backslash", R"(["\\"] x)", "6"},
      {"object", R"({"x":{}}{})", "8"},
      {"top-level string", R"("a\"b" x)", "6"},
      {"literal", "null x", "4"},
      {"literal at the end", "true", "4"},
      {"number ended by a byte", "-12.5e+3,", "8"},
      {"number ended by the body", "  120", "5"},
      {"zero cannot continue", "01", "1"},
      {"number ended by a letter", "1x", "1"},
      {"empty body", "", "unexpected end of input at offset 0"},
      {"white space only", "  \n", "unexpected end of input at offset 3"},
      {"truncated list", R"([{"a":1})", "unexpected end of input at offset 8"},
      {"truncated string", R"(["ab)", "unexpected end of input at offset 4"},
      {"truncated number", "1.", "unexpected end of input at offset 2"},
      {"truncated literal", "nul", "unexpected end of input at offset 3"},
      {"bad start", "x[]", "invalid character 'x' looking for beginning of value at offset 0"},
      {"bad literal", "nulx", "invalid character 'x' in literal at offset 3"},
      {"bad number", "-a", "invalid character 'a' in numeric literal at offset 1"},
      {"mismatched bracket", "[}", "invalid character '}' inside an array at offset 1"},
      {"control byte in string", "[\"\x01\"]",
       "invalid character byte 0x01 in string literal at offset 2"},
      {"too deep", std::string(100000, '['), "nesting deeper than 512 levels at offset 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, ScanEnd(c.body, c.body.size() + 1));
    EXPECT_EQ(c.want, ScanEnd(c.body, 1));
    EXPECT_EQ(c.want, ScanEnd(c.body, 3));
  }
}

TEST(JsonScanner, SeesSpecialBytesWhereverTheyFallInLongRuns) {
  // Long runs inside strings and between brackets are skipped several bytes at a time.
  for (std::size_t pad = 0; pad <= 17; ++pad) {
    SCOPED_TRACE(pad);
    const std::string run(pad, 'a');
    const std::string digits(pad, '7');
    // One valid value that places an escaped quote, a non-ASCII character, nested brackets and
    // brackets inside a string after runs of varying length. The padding shifts them all against
    // the eight-byte steps.
    const std::string value = "[\"" + run + "\\\"" + run + "\xC3\xA9" + run + "\"," + digits +
                              ",{\"" + run + "\":[" + digits + "]," + digits + "\"]}\"}]";
    // Each entry belongs to the body with the same index. The offsets are the length of what
    // precedes the bad byte: [" is 2 and then the run, [ is 1 and then the digits, {"k": is 5 and
    // then the digits.
    const std::string messages[] = {
        std::to_string(value.size()),
        "invalid character byte 0x1f in string literal at offset " + std::to_string(pad + 2),
        "invalid character '}' inside an array at offset " + std::to_string(pad + 1),
        "invalid character ']' inside an object at offset " + std::to_string(pad + 5),
    };
    const std::string bodies[] = {
        value + "] x",
        "[\"" + run + "\x1f\"]",
        "[" + digits + "}",
        "{\"k\":" + digits + "]",
    };
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
      // Chunks of 1 and 3 leave FindStructural only its byte loop, 8 allows exactly one full word,
      // and the whole body lets long runs go by in words.
      for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8}, bodies[i].size()}) {
        EXPECT_EQ(messages[i], ScanEnd(bodies[i], chunk)) << bodies[i];
      }
    }
  }
}

// The first chunk is 3 bytes long and the closing bracket is the second byte of the next, so the
// end is 3 + 2 = 5. Neither the garbage in that chunk, nor a further chunk of brackets, nor Finish
// may change it.
TEST(JsonScanner, RepeatsTheEndOnceFound) {
  json::FirstValueScanner scanner;
  ASSERT_EQ(std::nullopt, scanner.Feed("[1,").value());
  EXPECT_EQ(5u, scanner.Feed("2] garbage").value());
  EXPECT_EQ(5u, scanner.Feed("more ]]]").value());
  EXPECT_EQ(5u, scanner.Finish().value());
}

}  // namespace
