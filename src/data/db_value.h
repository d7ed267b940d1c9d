// What a database row holds, in one shape for SQLite and PostgreSQL.
//
// DbValue is one column value (null, whole number, real, text or bytes).
// ResultRow is one row of a result: a mapping from column name to value that
// also answers column positions. DbRecord is the plain ordered mapping that
// the record operations hand to their callers (and take as input).
//
// All three are plain values: copy and move them freely, share const ones
// between threads. None of them refers back to the connection it came from.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvalis {

using DbBytes = std::vector<std::uint8_t>;

// Reading a value as a kind it does not hold (as_int on text, as_text on null).
class DbTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Reading a row or record by a column name it does not have, or by a position
// outside it.
class DbKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class DbValue {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, DbBytes>;

  DbValue() = default;  // null
  DbValue(std::nullptr_t) {}
  DbValue(std::nullopt_t) {}
  // Whole numbers of any width; bool becomes 0 or 1.
  template <std::integral T>
  DbValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::floating_point T>
  DbValue(T v) : v_(static_cast<double>(v)) {}
  DbValue(std::string v) : v_(std::move(v)) {}
  DbValue(std::string_view v) : v_(std::in_place_type<std::string>, v) {}
  DbValue(const char* v) {  // a null pointer is null
    if (v != nullptr) v_ = std::string(v);
  }
  DbValue(DbBytes v) : v_(std::move(v)) {}
  // An empty optional is null.
  template <typename T>
  DbValue(const std::optional<T>& v) {
    if (v) *this = DbValue(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bytes() const { return std::holds_alternative<DbBytes>(v_); }

  // Strict readers: throw DbTypeError when the value is of another kind.
  std::int64_t as_int() const;
  double as_real() const;  // whole numbers are accepted too
  const std::string& as_text() const;
  const DbBytes& as_bytes() const;

  // Lenient readers for optional columns: null gives the default; text gives
  // itself; numbers give their decimal form (text_or) or themselves (int_or,
  // which also parses text holding a whole number and otherwise gives the
  // default).
  std::string text_or(std::string_view fallback) const;
  std::int64_t int_or(std::int64_t fallback) const;
  // Null as nullopt, anything else as text_or("").
  std::optional<std::string> text_opt() const;

  const Storage& storage() const { return v_; }
  bool operator==(const DbValue&) const = default;

 private:
  Storage v_;
};

// JSON: null, number, string; bytes as an array of byte values.
void to_json(nlohmann::json& j, const DbValue& v);
void to_json(nlohmann::ordered_json& j, const DbValue& v);
std::ostream& operator<<(std::ostream& os, const DbValue& v);  // for test output

using DbParams = std::vector<DbValue>;

// A plain mapping from column name to value that keeps insertion order.
// Lookups are linear: records are small (at most a few dozen columns).
class DbRecord {
 public:
  using Entry = std::pair<std::string, DbValue>;

  DbRecord() = default;
  DbRecord(std::initializer_list<Entry> entries);  // a repeated name keeps the later value
  // Takes the entries as they are; the names must be distinct.
  explicit DbRecord(std::vector<Entry> distinct_entries) : entries_(std::move(distinct_entries)) {}

  // Throws DbKeyError for an absent name.
  const DbValue& operator[](std::string_view name) const { return at(name); }
  const DbValue& at(std::string_view name) const;
  // Null pointer when absent.
  const DbValue* find(std::string_view name) const;
  DbValue get(std::string_view name, DbValue fallback = {}) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Replaces the value in place when the name exists, else appends.
  void set(std::string name, DbValue value);
  bool erase(std::string_view name);

  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  nlohmann::ordered_json to_json() const;
  bool operator==(const DbRecord&) const = default;

 private:
  std::vector<Entry> entries_;
};

std::ostream& operator<<(std::ostream& os, const DbRecord& r);  // for test output

// JSON objects (`json j = record;`; ordered_json keeps the column order,
// json sorts the keys), and an ordered array of them for lists.
void to_json(nlohmann::json& j, const DbRecord& r);
void to_json(nlohmann::ordered_json& j, const DbRecord& r);
nlohmann::ordered_json records_to_json(const std::vector<DbRecord>& records);

// The column names of one result, shared by all of its rows.
class ResultColumns {
 public:
  explicit ResultColumns(std::vector<std::string> names);

  const std::vector<std::string>& names() const { return names_; }
  // Mapping keys: the distinct names in order of first appearance.
  const std::vector<std::string>& keys() const { return keys_; }
  // Position of the value a name maps to (its last appearance), or nullopt.
  // Linear: results have a few dozen columns at most, and comparing short
  // names beats hashing them. Inline: it runs for every read by name.
  std::optional<std::size_t> position_of(std::string_view name) const {
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (keys_[k].size() == name.size() && keys_[k].compare(0, name.size(), name) == 0) {
        return key_positions_[k];
      }
    }
    return std::nullopt;
  }
  // For each key, in keys() order, the position of its value.
  const std::vector<std::size_t>& key_positions() const { return key_positions_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> key_positions_;
};

// One row of a result.
//
// By name: the mapping's value; when the result has two columns of the same
// name the later one wins. By position: every value in column order,
// duplicates included; a negative position counts from the end (-1 is the
// last column). Both throw DbKeyError when the name or position is absent.
class ResultRow {
 public:
  ResultRow(std::shared_ptr<const ResultColumns> columns, std::vector<DbValue> values);

  const DbValue& operator[](std::string_view name) const;
  const DbValue& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  const DbValue& operator[](const std::string& name) const {
    return (*this)[std::string_view(name)];
  }
  const DbValue& operator[](int position) const;

  DbValue get(std::string_view name, DbValue fallback = {}) const;
  bool contains(std::string_view name) const;
  // Mapping keys in column order (distinct names).
  const std::vector<std::string>& keys() const { return columns_->keys(); }
  // Number of mapping entries (distinct names).
  std::size_t size() const { return columns_->keys().size(); }
  // Every value in column order, duplicates included.
  const std::vector<DbValue>& values() const { return values_; }

  // The plain mapping, in column order; from a row that is about to go, the
  // values are moved rather than copied.
  DbRecord to_record() const&;
  DbRecord to_record() &&;
  nlohmann::ordered_json to_json() const;

 private:
  std::shared_ptr<const ResultColumns> columns_;
  std::vector<DbValue> values_;
};

// Converts each row with to_record(); rows passed as a temporary (a
// cursor's fetchall()) give their values up instead of being copied.
std::vector<DbRecord> to_records(const std::vector<ResultRow>& rows);
std::vector<DbRecord> to_records(std::vector<ResultRow>&& rows);

}  // namespace orvalis
