#include "data/db_value.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvalis {
namespace {

ResultRow make_row(std::vector<std::string> names, std::vector<DbValue> values) {
  return ResultRow(std::make_shared<ResultColumns>(std::move(names)), std::move(values));
}

TEST(DbValueTest, HoldsEachKindAndConvertsFromCommonTypes) {
  EXPECT_TRUE(DbValue().is_null());
  EXPECT_TRUE(DbValue(nullptr).is_null());
  EXPECT_TRUE(DbValue(std::optional<std::string>{}).is_null());
  EXPECT_TRUE(DbValue(static_cast<const char*>(nullptr)).is_null());
  EXPECT_EQ(DbValue(true).as_int(), 1);
  EXPECT_EQ(DbValue(std::size_t{7}).as_int(), 7);
  EXPECT_EQ(DbValue(2.5f).as_real(), 2.5);
  EXPECT_EQ(DbValue("á").as_text(), "á");
  EXPECT_EQ(DbValue(std::optional<std::string>("x")).as_text(), "x");
  EXPECT_EQ(DbValue(DbBytes{0, 255}).as_bytes(), (DbBytes{0, 255}));
}

TEST(DbValueTest, StrictReadersRefuseOtherKindsLenientOnesFallBack) {
  EXPECT_THROW(DbValue("5").as_int(), DbTypeError);
  EXPECT_THROW(DbValue().as_text(), DbTypeError);
  EXPECT_EQ(DbValue(3).as_real(), 3.0);
  EXPECT_EQ(DbValue().text_or("-"), "-");
  EXPECT_EQ(DbValue(42).text_or(""), "42");
  EXPECT_EQ(DbValue(0.5).text_or(""), "0.5");
  EXPECT_EQ(DbValue("12").int_or(-1), 12);
  EXPECT_EQ(DbValue("12a").int_or(-1), -1);
  EXPECT_EQ(DbValue("").int_or(-1), -1);
  EXPECT_EQ(DbValue().text_opt(), std::nullopt);
  EXPECT_EQ(DbValue("").text_opt(), std::optional<std::string>(""));
}

TEST(ResultRowTest, ReadsByNameAndByPositionFromEitherEnd) {
  ResultRow row = make_row({"id", "nombre", "edad"}, {1, "Ana", nullptr});
  EXPECT_EQ(row[0], row["id"]);
  EXPECT_EQ(row[-1], DbValue());
  EXPECT_EQ(row[-3].as_int(), 1);
  EXPECT_EQ(row["nombre"].as_text(), "Ana");
  EXPECT_THROW(row["falta"], DbKeyError);
  EXPECT_THROW(row[3], DbKeyError);
  EXPECT_THROW(row[-4], DbKeyError);
  EXPECT_EQ(row.get("falta", "x").as_text(), "x");
  EXPECT_TRUE(row.get("edad", "x").is_null());  // present null is not the default
  EXPECT_EQ(row.keys(), (std::vector<std::string>{"id", "nombre", "edad"}));
}

TEST(ResultRowTest, SameNamedColumnsMapToTheLaterPositionsKeepBoth) {
  ResultRow row = make_row({"id", "nombre", "id"}, {1, "Ana", 2});
  EXPECT_EQ(row["id"].as_int(), 2);
  EXPECT_EQ(row[0].as_int(), 1);
  EXPECT_EQ(row[2].as_int(), 2);
  EXPECT_EQ(row.values().size(), 3u);
  EXPECT_EQ(row.size(), 2u);
  DbRecord rec = row.to_record();
  EXPECT_EQ(rec.keys(), (std::vector<std::string>{"id", "nombre"}));
  EXPECT_EQ(rec["id"].as_int(), 2);
}

TEST(ResultRowTest, RowsGivenUpAsTemporariesConvertAsCopiesDo) {
  // Moved rather than copied, a row must still give each name its own
  // (last) value, a repeated name included.
  const std::string largo(100, 'x');  // beyond the short-string buffer
  std::vector<ResultRow> rows = {make_row({"id", "nombre", "id", "texto"}, {1, "Ana", 2, largo}),
                                 make_row({"id", "nombre", "id", "texto"}, {3, nullptr, 4, ""})};
  const std::vector<DbRecord> copias = to_records(rows);
  const std::vector<DbRecord> movidas = to_records(std::move(rows));
  EXPECT_EQ(movidas, copias);
  ASSERT_EQ(movidas.size(), 2u);
  EXPECT_EQ(movidas[0]["id"].as_int(), 2);
  EXPECT_EQ(movidas[0]["texto"].as_text(), largo);
  EXPECT_TRUE(movidas[1]["nombre"].is_null());
}

TEST(ResultRowTest, ConvertsToAPlainMappingAndJsonInColumnOrder) {
  ResultRow row = make_row({"z", "a", "m"}, {1, "b", DbBytes{1, 2}});
  DbRecord rec = row.to_record();
  EXPECT_EQ(rec.keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(row.to_json().dump(), R"({"z":1,"a":"b","m":[1,2]})");
  EXPECT_EQ(rec.to_json().dump(), row.to_json().dump());
  nlohmann::ordered_json ordered = rec;
  EXPECT_EQ(ordered.dump(), row.to_json().dump());
  nlohmann::json sorted = rec;
  EXPECT_EQ(sorted.dump(), R"({"a":"b","m":[1,2],"z":1})");
  EXPECT_EQ(records_to_json({rec, DbRecord{{"x", nullptr}}}).dump(),
            R"([{"z":1,"a":"b","m":[1,2]},{"x":null}])");
}

TEST(DbRecordTest, SetReplacesInPlaceAndKeepsOrder) {
  DbRecord r{{"b", 1}, {"a", 2}};
  r.set("b", 3);
  r.set("c", nullptr);
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(r["b"].as_int(), 3);
  EXPECT_TRUE(r.contains("c"));
  EXPECT_TRUE(r.erase("a"));
  EXPECT_FALSE(r.erase("a"));
  EXPECT_THROW(r.at("a"), DbKeyError);
  EXPECT_EQ(r.get("a", 9).as_int(), 9);
}

}  // namespace
}  // namespace orvalis
