// Fuzz target: the Prometheus text of outside names. Label values from the input must come back,
// through the format's own unescaping, as the table shows them (controls as "\xNN"); every sample
// stays on one line under its family; values read back as the same double.
#include <cmath>
#include <cstring>

#include "core/text.h"
#include "fuzz/fuzz_support.h"
#include "report/prometheus/prometheus.h"
#include "report/safe_text.h"

namespace tessaro::fuzz {
namespace {

// Reads one label value from its opening quote on, undoing the three escapes the format has.
std::string unquote(std::string_view line, std::size_t& at) {
  expect(at < line.size() && line[at] == '"', "label value without its quote", line);
  std::string value;
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] != '\\') {
      value += line[at];
      continue;
    }
    expect(++at < line.size(), "escape at the end of a line", line);
    const char c = line[at];
    expect(c == '\\' || c == '"' || c == 'n', "escape the format does not know", line);
    value += c == 'n' ? '\n' : c;
  }
  expect(at < line.size(), "label value not closed", line);
  ++at;
  return value;
}

void check_labels(const std::vector<std::string>& words, double value) {
  static constexpr const char* kNames[] = {"id", "username", "reseller", "resource"};
  std::string out;
  report::Exposition x(out);
  x.family("tessaro_account_cpu_cores", words.back());
  x.sample("tessaro_account_cpu_cores");
  for (std::size_t i = 0; i < words.size() && i < 4; ++i) x.label(kNames[i], words[i]);
  x.value(value);
  expect(strict_utf8(out), "output is not UTF-8", out);

  // Three lines: HELP, TYPE and the one sample.
  std::vector<std::string_view> lines;
  for (std::string_view rest = out; !rest.empty();) {
    const auto nl = rest.find('\n');
    expect(nl != std::string_view::npos, "last line without its line feed", out);
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  expect(lines.size() == 3, "a text broke its line", out);
  expect(lines[0].starts_with("# HELP tessaro_account_cpu_cores "), "HELP line", out);
  expect(lines[1] == "# TYPE tessaro_account_cpu_cores gauge", "TYPE line", out);

  const std::string_view sample = lines[2];
  std::size_t at = std::strlen("tessaro_account_cpu_cores");
  expect(sample.substr(0, at) == "tessaro_account_cpu_cores", "sample name", out);
  if (sample[at] == '{') {
    ++at;
    for (std::size_t i = 0; i < words.size() && i < 4; ++i) {
      const std::string name = std::string(kNames[i]) + "=";
      expect(sample.substr(at, name.size()) == name, "label name", out);
      at += name.size();
      const std::string back = unquote(sample, at);
      expect(back == report::terminal_text(words[i]), "label value reads back differently", out);
      for (const char c : back) expect(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control byte", out);
      expect(at < sample.size() && sample[at] == (i + 1 < words.size() && i < 3 ? ',' : '}'), "label separator", out);
      ++at;
    }
  }
  expect(at < sample.size() && sample[at] == ' ', "space before the value", out);
  const std::string text(sample.substr(at + 1));
  if (std::isnan(value)) {
    expect(text == "NaN", "NaN", out);
  } else if (std::isinf(value)) {
    expect(text == (value > 0 ? "+Inf" : "-Inf"), "infinity", out);
  } else {
    expect(std::strtod(text.c_str(), nullptr) == value, "value reads back differently", out);
  }
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  double value = 0;
  if (size >= sizeof value) std::memcpy(&value, data, sizeof value);
  const auto words = fuzz::split_words(fuzz::as_text(data, size), 5);
  fuzz::check_labels(words, value);
  return 0;
}
