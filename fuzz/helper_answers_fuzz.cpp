// Fuzz target: every helper answer (administrators and reseller users as name lists, the user
// information lookup, the brell limits); byte 0 picks the answer, the rest is its text.
#include "plugins/brell_limits.h"
#include "plugins/panel_helper.h"
#include "fuzz/fuzz_support.h"

namespace tessaro::fuzz {
namespace {

// A failed answer's message is kept for diagnostics; it must still be writable text.
void check_message(const std::string& message) { expect(!message.empty(), "failure without a message"); }

void name_list(std::string_view text) {
  const auto names = plugins::parse_name_list(text, "admins");
  if (!names) return check_message(names.error());
  for (const auto& name : *names) expect(strict_utf8(name), "a name that is not UTF-8 was accepted", name);
}

void user_lookup(std::string_view text) {
  const auto lookup = plugins::parse_user_lookup(text);
  if (!lookup) return check_message(lookup.error());
  for (const auto& u : lookup->users)
    for (const std::string* field : {&u.username, &u.reseller, &u.domain})
      expect(strict_utf8(*field), "a field that is not UTF-8 was accepted", *field);
}

void brell_limits(std::string_view text) {
  const auto limits = plugins::parse_brell_limits(text);
  if (!limits) return check_message(limits.error());
  const auto table = plugins::brell_limit_table(*limits);
  for (const auto& [name, figures] : table) {
    const auto& source = limits->at(name);
    expect(source.cpu && source.io && figures.cpu == *source.cpu, "limit table differs from the answer", name);
  }
}

}  // namespace
}  // namespace tessaro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaro;
  if (size < 1) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz::name_list(text); break;
    case 1: fuzz::user_lookup(text); break;
    default: fuzz::brell_limits(text); break;
  }
  return 0;
}
