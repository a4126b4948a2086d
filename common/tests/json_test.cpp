#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.hpp"

using tidewick::Error;
using tidewick::Json;
using tidewick::OrderedJson;

TEST(JsonReader, RefusesWhatTheStrictFormForbids) {
  const char* bad[] = {
      R"({"a":1,"a":2})",        // duplicate key
      R"({"o":{"k":1,"k":1}})",  // duplicate key deeper down
      R"({"a":1} x)",            // trailing text
      R"({"a":1}{"b":2})",       // two documents
      "",                        // nothing
      R"({"a":1e999})",          // overflows a double
      "{\"a\":\"\xC3\x28\"}",    // invalid UTF-8 in a string
  };
  for (const char* text : bad) {
    EXPECT_THROW(tidewick::parse_json(text), Error) << text;
  }
}

TEST(JsonReader, KeepsIntegersApartFromFloats) {
  const Json doc = tidewick::parse_json(
      R"({"max":9223372036854775807,"min":-9223372036854775808,"over":9223372036854775808,
          "huge":18446744073709551616,"frac":1.0})");
  EXPECT_EQ(tidewick::as_int64(doc["max"]), INT64_MAX);
  EXPECT_EQ(tidewick::as_int64(doc["min"]), INT64_MIN);
  EXPECT_EQ(tidewick::as_int64(doc["over"]), std::nullopt);
  EXPECT_EQ(tidewick::as_int64(doc["huge"]), std::nullopt);
  EXPECT_EQ(tidewick::as_int64(doc["frac"]), std::nullopt);
}

TEST(JsonReader, AcceptsSurroundingWhiteSpaceAndNesting) {
  const Json doc = tidewick::parse_json(" \n{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\"}\t ");
  EXPECT_TRUE(doc["a"][1]["b"].is_null());
  EXPECT_EQ(doc["c"], "\xC3\xA9");
}

TEST(JsonWriter, SortsAssembledKeysByByteAndKeepsRecordOrder) {
  Json value = Json::object();
  value["b"] = 1;
  value["B"] = 2;
  value["\xC3\xA9"] = 3;  // a byte above ASCII sorts last
  value["a"] = Json::array({true, nullptr});
  EXPECT_EQ(tidewick::compact(value), "{\"B\":2,\"a\":[true,null],\"b\":1,\"\xC3\xA9\":3}");

  OrderedJson record = OrderedJson::object();
  record["z"] = 1;
  record["a"] = OrderedJson::object();
  EXPECT_EQ(tidewick::compact(record), R"({"z":1,"a":{}})");
  EXPECT_EQ(tidewick::pretty(record), "{\n  \"z\": 1,\n  \"a\": {}\n}");
}

TEST(JsonWriter, RefusesInvalidUtf8) { EXPECT_THROW(tidewick::compact(Json("\xFF")), Error); }

// `depth` levels of arrays (or of objects under the key "a") around one number.
std::string nested(std::size_t depth, bool objects = false) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

void expect_too_deep(const std::string& text) {
  for (const bool ordered : {false, true}) {
    try {
      if (ordered) {
        tidewick::parse_json<OrderedJson>(text);
      } else {
        tidewick::parse_json(text);
      }
      ADD_FAILURE() << "admitted";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), "JSON nested deeper than 128 levels");
    }
  }
}

TEST(JsonReader, RefusesNestingDeeperThan128Levels) {
  struct Case {
    std::size_t depth;
    bool admitted;
  };
  const Case cases[] = {{1, true}, {127, true}, {128, true}, {129, false}, {100'000, false}};
  for (const Case& c : cases) {
    for (const bool objects : {false, true}) {
      SCOPED_TRACE(std::to_string(c.depth) + (objects ? " objects" : " arrays"));
      const std::string text = nested(c.depth, objects);
      if (c.admitted) {
        EXPECT_NO_THROW(tidewick::parse_json(text));
        EXPECT_NO_THROW(tidewick::parse_json<OrderedJson>(text));
      } else {
        expect_too_deep(text);
      }
    }
  }
}

TEST(JsonReader, RefusesDeepNestingBeforeReadingFurther) {
  // Never closed: the depth is found before the missing ends are.
  expect_too_deep(std::string(100'000, '['));
  // Deep inside an otherwise plain document, after a sibling.
  expect_too_deep(R"({"ok":true,"x":)" + nested(128) + "}");
}

// Copies, comparisons and both writers recurse once per level: the deepest
// value the reader admits goes through all of them, and what is written reads
// back as the same value.
TEST(JsonWriter, TheDeepestAdmittedValueIsCopiedWrittenAndReadBack) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string text = nested(tidewick::kMaxJsonDepth, objects);
    auto value = std::make_unique<Json>(tidewick::parse_json(text));
    const Json copy = *value;
    EXPECT_EQ(copy, *value);
    value.reset();
    EXPECT_EQ(tidewick::compact(copy), text);
    EXPECT_EQ(tidewick::parse_json(tidewick::pretty(copy)), copy);

    const OrderedJson record = tidewick::parse_json<OrderedJson>(text);
    const OrderedJson record_copy = record;
    EXPECT_EQ(tidewick::compact(record_copy), text);
    EXPECT_EQ(tidewick::parse_json<OrderedJson>(tidewick::pretty(record)), record);
  }
}
