// Tests of the strict JSON answer reader: shapes, duplicate keys and error positions.
#include "plugins/json_answer.h"

#include <gtest/gtest.h>

namespace tessaro::plugins {
namespace {

// Builds a document tree from the checked values.
class TreeBuilder : public JsonReceiver {
 public:
  nlohmann::json take() { return std::move(root_); }

  void on(JsonEvent& e) override {
    if (e.kind == JsonEvent::Kind::End) {
      open_.pop_back();
      return;
    }
    nlohmann::json* placed = place(e.kind == JsonEvent::Kind::BeginObject  ? nlohmann::json::object()
                                   : e.kind == JsonEvent::Kind::BeginArray ? nlohmann::json::array()
                                                                           : to_json(std::move(*e.value)),
                                   e.key);
    if (e.kind != JsonEvent::Kind::Scalar) open_.push_back(placed);
  }

 private:
  static nlohmann::json to_json(JsonScalar&& v) {
    return std::visit([](auto&& x) { return nlohmann::json(std::move(x)); }, std::move(v));
  }

  // Only the innermost open container grows, so the pointers to the outer ones stay valid.
  nlohmann::json* place(nlohmann::json&& value, std::string_view key) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    nlohmann::json& container = *open_.back();
    if (container.is_object()) {
      nlohmann::json& slot = container[std::string(key)];  // a repeated key: the later value wins
      slot = std::move(value);
      return &slot;
    }
    container.push_back(std::move(value));
    return &container.back();
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
};

// The answer as a document tree, to compare what the reader passed on with the text.
std::expected<nlohmann::json, std::string> read_json_answer(std::string_view text, const JsonShape& shape) {
  TreeBuilder tree;
  auto read = read_json_answer(text, shape, tree);
  if (!read) return std::unexpected(std::move(read.error()));
  return tree.take();
}

// Runs tables of literal texts through the form of read_json_answer that builds a document tree,
// and compares either the tree's dump or the whole error text. The shapes below are linked by
// address, leaf shapes first, so one record shape serves both alone and as an array's element. The
// three tests cover accepted texts, shape errors and the parser's own syntax errors. Within a
// table, an ASSERT ends the test at its first wrong outcome, while an EXPECT mismatch lets later
// rows run.
constexpr JsonShape kString{JsonType::String};
constexpr JsonShape kInteger{JsonType::Integer};
constexpr JsonShape kFlag{JsonType::Boolean};
constexpr JsonShape kNumberOrNull{JsonType::Number, true};
// The trailing false makes "on" optional, so a record without it passes, but a value given for it
// must still be a boolean.
constexpr JsonField kRecordFields[] = {{"id", &kInteger}, {"name", &kString}, {"on", &kFlag, false}};
constexpr JsonShape kRecord{JsonType::Object, false, nullptr, kRecordFields};
// Differs from kRecord only in the last flag, unique_keys, which turns a repeated key from an
// overwrite into an error.
constexpr JsonShape kStrictRecord{JsonType::Object, false, nullptr, kRecordFields, true};
constexpr JsonShape kRecords{JsonType::Array, false, &kRecord};
constexpr JsonShape kNumbersByName{JsonType::Map, false, &kNumberOrNull};

TEST(JsonAnswer, AcceptsOneValueOfTheShape) {
  const struct {
    const JsonShape* shape;
    const char* text;
    const char* dump;
  } cases[] = {
      {&kRecords, " \n[{\"id\": -7, \"name\": \"x\"}]\t\n", R"([{"id":-7,"name":"x"}])"},
      // Unknown keys may hold anything; they are kept but not checked.
      {&kRecord, R"({"id": 1, "name": "n", "extra": [null, {"deep": 1.5}]})",
       R"({"extra":[null,{"deep":1.5}],"id":1,"name":"n"})"},
      // Later value wins when keys may repeat.
      {&kRecord, R"({"id": 1, "name": "first", "name": "second"})", R"({"id":1,"name":"second"})"},
      {&kNumbersByName, R"({"a": 1, "b": null, "c": 2.5, "a": 3})", R"({"a":3,"b":null,"c":2.5})"},
      {&kRecord, R"({"id": 9223372036854775807, "name": ""})", R"({"id":9223372036854775807,"name":""})"},
      {&kRecord, R"({"id": -9223372036854775808, "name": ""})", R"({"id":-9223372036854775808,"name":""})"},
  };
  for (const auto& c : cases) {
    auto r = read_json_answer(c.text, *c.shape);
    // The streamed message is evaluated only on failure, so r.error() is never read while r holds
    // a value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    // The default nlohmann object keeps its keys sorted, so "extra" comes before "id" in the dump
    // although the text has them the other way round.
    EXPECT_EQ(r->dump(), c.dump);
  }
}

// The column depends on when the check runs: a scalar or a duplicate key is reported at its last
// character, a container of the wrong type at its opening bracket, and a missing key at the
// closing brace. In {"id": 1.0 the number fills columns 8 to 10, hence column 10.
TEST(JsonAnswer, RejectsWithAPositionedDescription) {
  const struct {
    const JsonShape* shape;
    const char* text;
    const char* error;
  } cases[] = {
      {&kRecords, "{}", "invalid type: object, expected an array at line 1 column 1"},
      {&kRecords, "[{\"id\": 1,\n \"name\": null}]", "invalid type: null, expected a string at line 2 column 13"},
      {&kRecords, "[{\"id\": 1}]", "missing key \"name\" at line 1 column 10"},
      {&kRecord, R"({"id": 1.0, "name": ""})",
       "invalid type: floating point 1.0, expected a signed 64-bit integer at line 1 column 10"},
      {&kRecord, R"({"id": "5", "name": ""})",
       "invalid type: string \"5\", expected a signed 64-bit integer at line 1 column 10"},
      {&kRecord, R"({"id": 9223372036854775808, "name": ""})",
       "integer 9223372036854775808 out of range for a signed 64-bit integer at line 1 column 26"},
      {&kRecord, R"({"id": 1, "name": "", "on": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 33"},
      {&kStrictRecord, R"({"id": 1, "id": 2, "name": ""})", "duplicate key \"id\" at line 1 column 14"},
      {&kNumbersByName, R"({"a": true})", "invalid type: boolean true, expected a number or null at line 1 column 10"},
      {&kNumbersByName, "[]", "invalid type: array, expected an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_json_answer(c.text, *c.shape);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonAnswer, SyntaxErrorsUseTheParserDescriptionAndPosition) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1 column "
       "4"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
      {"{}\n{}", "syntax error while parsing value - unexpected '{'; expected end of input at line 2 column 1"},
      {"{\"a\": 1,}",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 9"},
  };
  for (const auto& c : cases) {
    // A default shape has type Any, so no shape check can fail before the parser does.
    auto r = read_json_answer(c.text, JsonShape{});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tessaro::plugins
