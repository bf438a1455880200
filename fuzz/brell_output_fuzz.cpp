// Fuzz target: what the brell control tool's output and exit status make of the brell status,
// written into a document. Byte 0 gives the exit status; the rest is stdout, NUL, stderr.
#include "cli/report.h"
#include "core/brell_status.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  if (size < 1) return 0;
  const bool exited_zero = (data[0] & 1) == 0;
  const auto streams = fuzz::split_words(fuzz::as_text(data + 1, size - 1), 2);
  const std::string& out = streams[0];
  const std::string err = streams.size() > 1 ? streams[1] : std::string();

  const core::BrellStatus status = core::brell_status_from_output(out, err, exited_zero);
  fuzz::expect(status.status == "enabled" || status.status == "error", "unknown status", status.status);
  fuzz::expect((status.status == "enabled") == (exited_zero && err.empty() &&
                                                  out.find("can't connect to socket") == std::string::npos),
               "status disagrees with the output");
  const auto doc = fuzz::parse_document(cli::plain_document("success", 1710000000, status));
  fuzz::expect(doc.at("mySqlBrell") == status.status, "status not written");
  return 0;
}
