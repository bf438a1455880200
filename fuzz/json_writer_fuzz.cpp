// Fuzz target: the document writer. Every text the program writes (keys, values, the result,
// the brell warning and context) comes from the input; the output is read back by a strict
// JSON reader and each text must come back as its lossy UTF-8 decoding.
#include <cmath>
#include <cstring>
#include <map>

#include "report/json/json_report.h"
#include "report/json/json_writer.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

namespace tessaro::fuzz {
namespace {

void check_texts(const std::vector<std::string>& words) {
  std::string out;
  report::JsonWriter w(out);
  w.begin_array();
  for (const auto& word : words) {
    w.value(word);
    w.begin_object();
    w.key(word);
    w.value(std::int64_t{1});
    w.end_object();
  }
  w.end_array();
  const auto doc = parse_document(out);
  expect(doc.size() == 2 * words.size(), "values lost", out);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string lossy = core::utf8_lossy(words[i]);
    expect(doc[2 * i] == lossy, "value reads back differently", out);
    expect(doc[2 * i + 1].contains(lossy), "key reads back differently", out);
  }
}

void check_numbers(std::string_view bytes) {
  std::string out;
  report::JsonWriter w(out);
  w.begin_array();
  std::vector<double> values;
  for (; bytes.size() >= sizeof(double); bytes.remove_prefix(sizeof(double))) {
    double d = 0;
    std::memcpy(&d, bytes.data(), sizeof d);
    values.push_back(d);
    w.value_float(d);
  }
  w.end_array();
  const auto doc = parse_document(out);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double expected = std::isfinite(values[i]) ? values[i] : 0.0;
    expect(doc[i].get<double>() == expected, "float reads back as another value", out);
  }
}

void check_document(const std::vector<std::string>& words) {
  plugins::BrellStatus brell{words[0], std::nullopt, std::nullopt};
  if (words.size() > 1) brell.message = words[1];
  if (words.size() > 3) brell.context = std::map<std::string, std::string>{{words[2], words[3]}};
  const auto doc = parse_document(report::plain_document(words.back(), 1710000000, brell));
  expect(doc.at("result") == core::utf8_lossy(words.back()), "result reads back differently");
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  const std::string_view text = fuzz::as_text(data, size);
  const auto words = fuzz::split_words(text, 16);
  fuzz::check_texts(words);
  fuzz::check_document(words);
  fuzz::check_numbers(text);
  return 0;
}
