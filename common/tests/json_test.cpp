#include <gtest/gtest.h>

#include "common/json.hpp"

using tidewick::Error;
using tidewick::Json;
using tidewick::OrderedJson;

TEST(JsonReader, RefusesWhatTheStrictFormForbids) {
  const char* bad[] = {
      R"({"a":1,"a":2})",          // duplicate key
      R"({"o":{"k":1,"k":1}})",    // duplicate key deeper down
      R"({"a":1} x)",              // trailing text
      R"({"a":1}{"b":2})",         // two documents
      "",                          // nothing
      R"({"a":1e999})",            // overflows a double
      "{\"a\":\"\xC3\x28\"}",      // invalid UTF-8 in a string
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

TEST(JsonWriter, RefusesInvalidUtf8) {
  EXPECT_THROW(tidewick::compact(Json("\xFF")), Error);
}
