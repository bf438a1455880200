// Fuzz target: what the brell control tool's output and exit status make of the brell status,
// written into a document. Byte 0 gives the exit status (bit 0) and the size of the pieces the
// output arrives in (the rest); then stdout, NUL, stderr.
#include <algorithm>

#include "report/json/json_report.h"
#include "plugins/brell_status.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  if (size < 1) return 0;
  const bool exited_zero = (data[0] & 1) == 0;
  const std::size_t piece = (data[0] >> 1) + 1;
  const auto streams = fuzz::split_words(fuzz::as_text(data + 1, size - 1), 2);
  const std::string& out = streams[0];
  const std::string err = streams.size() > 1 ? streams[1] : std::string();

  plugins::MarkerSearch stopped(plugins::kBrellStoppedMarker);
  for (std::size_t at = 0; at < out.size(); at += piece) {
    stopped.feed(std::string_view(out).substr(at, std::min(piece, out.size() - at)));
  }
  const bool has_marker = out.find(plugins::kBrellStoppedMarker) != std::string::npos;
  fuzz::expect(stopped.found() == has_marker, "marker search disagrees with the whole output");

  const plugins::BrellStatus status = plugins::brell_status_from_output(stopped.found(), err, exited_zero);
  fuzz::expect(status.status == "enabled" || status.status == "error", "unknown status", status.status);
  fuzz::expect((status.status == "enabled") == (exited_zero && err.empty() && !has_marker),
               "status disagrees with the output");
  const auto doc = fuzz::parse_document(report::plain_document("success", 1710000000, status));
  fuzz::expect(doc.at("mySqlBrell") == status.status, "status not written");
  return 0;
}
