// The clip part's Content-Disposition with an arbitrary file name (the camera id and detection id
// come from outside). Invariants:
// - the value is one header line's worth of printable ASCII: no CR, LF, other control byte or DEL
//   (a tab may stand inside a quoted file name, as quoted strings allow), no non-ASCII byte;
// - the webhook inbox's parser reads back exactly the file name and the name "clip", both from
//   the value alone and from a whole form written by MultipartWriter and read by FormReader in
//   pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "form_reader.hpp"
#include "fuzz_check.hpp"
#include "platform/io.hpp"
#include "platform/multipart.hpp"
#include "platform/testing.hpp"

namespace {

using platform::testing::StringWriter;

// Keeps the headers of each part and the bytes of its body.
class Parts final : public inbox::PartHandler {
 public:
  platform::Status BeginPart(const inbox::Fields& h) override {
    headers.push_back(h);
    bodies.emplace_back();
    return {};
  }
  platform::Status PartData(std::string_view data) override {
    bodies.back().append(data);
    return {};
  }
  platform::Status EndPart() override { return {}; }

  std::vector<inbox::Fields> headers;
  std::vector<std::string> bodies;
};

void CheckReadBack(const platform::Result<inbox::Disposition>& d, std::string_view filename,
                   std::string_view value) {
  FUZZ_CHECK(d.has_value(), value);
  FUZZ_CHECK(d->type == "form-data" && d->params.size() == 2, value);
  const auto f = d->params.find("filename");
  FUZZ_CHECK(f != d->params.end() && f->second == filename, value);
  const auto n = d->params.find("name");
  FUZZ_CHECK(n != d->params.end() && n->second == "clip", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view filename = fuzz::Bytes(data, size);
  const std::string value =
      platform::FormDataDisposition({{"filename", std::string(filename)}, {"name", "clip"}});

  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK((c >= 0x20 && c < 0x7F) || c == '\t', value);
  }
  FUZZ_CHECK(value.starts_with("form-data; filename") && value.ends_with("; name=clip"), value);
  CheckReadBack(inbox::ParseDisposition(value), filename, value);

  // The same value inside a whole delivery form, read back by the inbox in pieces.
  StringWriter out;
  platform::Result<platform::MultipartWriter> form = platform::MultipartWriter::Create(out);
  FUZZ_CHECK(form.has_value(), "create form");
  FUZZ_CHECK(
      form->CreatePart(
          {{"Content-Disposition", platform::FormDataDisposition({{"name", "metadata"}})},
           {"Content-Type", "application/json"}}) &&
          form->Write("{}\n") &&
          form->CreatePart({{"Content-Disposition", value}, {"Content-Type", "video/mp4"}}) &&
          form->Write(filename) && form->Close(),
      "write form");
  Parts parts;
  inbox::FormReader reader(form->Boundary(), parts);
  fuzz::Random random(fuzz::Hash(filename));
  std::string_view rest = out.text;
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), 1 + random.Below(97));
    FUZZ_CHECK(reader.Feed(rest.substr(0, n)).has_value(), out.text);
    rest.remove_prefix(n);
  }
  FUZZ_CHECK(reader.Finish().has_value(), out.text);
  FUZZ_CHECK(parts.headers.size() == 2 && parts.bodies[0] == "{}\n" && parts.bodies[1] == filename,
             out.text);
  const auto got = parts.headers[1].find("content-disposition");
  FUZZ_CHECK(got != parts.headers[1].end() && got->second == value, out.text);
  CheckReadBack(inbox::ParseDisposition(got->second), filename, got->second);
  return 0;
}
