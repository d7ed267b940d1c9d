/*
 * Converts and prints single database values and builds two row shapes from them. A ResultRow
 * keeps its values by position beside a shared ResultColumns, which works out once which position
 * each distinct name stands for; a DbRecord is an ordered list of name and value pairs that can be
 * edited. Rows become records or JSON through that position table, so a repeated column name
 * appears once, with its last value. The as_ accessors, at and the [] operators throw on a wrong
 * kind or unknown column, while the _or and get forms return a fallback.
 */
#include "data/db_value.h"

#include <charconv>
#include <ostream>
#include <unordered_map>

namespace orvalis {

namespace {

// The case numbers are positions in the Storage variant. Reordering its alternatives would
// mislabel kinds here and make std::get throw in text_or, which switches on the same numbers.
const char* kind_name(const DbValue::Storage& v) {
  switch (v.index()) {
    case 0:
      return "null";
    case 1:
      return "integer";
    case 2:
      return "real";
    case 3:
      return "text";
    default:
      return "bytes";
  }
}

// Being [[noreturn]], it lets the as_ accessors end in this call without a return statement.
[[noreturn]] void wrong_kind(const DbValue& v, const char* wanted) {
  throw DbTypeError(std::string("valor de tipo ") + kind_name(v.storage()) + ", se esperaba " +
                    wanted);
}

std::string real_text(double d) {
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // whatever the locale: 0.1 gives "0.1" and 2.0 gives "2". It adds no terminator, so `end` sets
  // the length.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}

// A template so that the sorted and the ordered JSON types share one mapping.
template <typename Json>
void value_to_json(Json& j, const DbValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          j = nullptr;
        } else if constexpr (std::is_same_v<T, DbBytes>) {
          // Bytes become an array of numbers: the bytes 1 and 2 give [1,2]. Starting from an
          // explicit array makes an empty value [] and not null.
          j = Json::array();
          for (auto b : x) j.push_back(b);
        } else {
          j = x;
        }
      },
      v.storage());
}

}  // namespace

// Strict: the text "5" throws here, while int_or would parse it.
std::int64_t DbValue::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  wrong_kind(*this, "integer");
}

double DbValue::as_real() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers are accepted as reals, but beyond 2^53 in magnitude the result may be rounded.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  wrong_kind(*this, "real");
}

// The reference points into this value, so it must not be kept after the value is changed or
// destroyed.
const std::string& DbValue::as_text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind(*this, "text");
}

const DbBytes& DbValue::as_bytes() const {
  if (const auto* b = std::get_if<DbBytes>(&v_)) return *b;
  wrong_kind(*this, "bytes");
}

// The fallback replaces null only; an empty text is returned as "".
std::string DbValue::text_or(std::string_view fallback) const {
  switch (v_.index()) {
    case 0:
      return std::string(fallback);
    case 1:
      return std::to_string(std::get<std::int64_t>(v_));
    case 2:
      return real_text(std::get<double>(v_));
    case 3:
      return std::get<std::string>(v_);
    default: {
      const auto& b = std::get<DbBytes>(v_);
      // Copies the bytes one for one, zero bytes included, without checking that they form valid
      // text.
      return std::string(b.begin(), b.end());
    }
  }
}

std::int64_t DbValue::int_or(std::int64_t fallback) const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* s = std::get_if<std::string>(&v_)) {
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    // The whole text must be one number that fits: "42" gives 42, while "42a", " 42", "+42", ""
    // and an overflowing number give the fallback. Real values are not converted either, so 3.0
    // also ends there.
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return out;
  }
  return fallback;
}

std::optional<std::string> DbValue::text_opt() const {
  if (is_null()) return std::nullopt;
  // Null has already returned, so the "" passed here is never the result.
  return text_or("");
}

// These two overloads are what nlohmann finds when a DbValue is assigned to a JSON element, as in
// `j[k] = v` below.
void to_json(nlohmann::json& j, const DbValue& v) { value_to_json(j, v); }
void to_json(nlohmann::ordered_json& j, const DbValue& v) { value_to_json(j, v); }

// The quotes tell the text "NULL" from a null and the text "12" from the integer; quotes inside a
// text are not escaped. Bytes show only their size.
std::ostream& operator<<(std::ostream& os, const DbValue& v) {
  if (v.is_null()) return os << "NULL";
  if (v.is_text()) return os << '"' << v.as_text() << '"';
  if (v.is_bytes()) return os << "<" << v.as_bytes().size() << " bytes>";
  return os << v.text_or("");
}

// ---- DbRecord --------------------------------------------------------------

DbRecord::DbRecord(std::initializer_list<Entry> entries) {
  // Goes through set so that a repeated name collapses: a=1, b=2, a=3 ends as a=3, b=2.
  for (const auto& e : entries) set(e.first, e.second);
}

// A linear scan with exact, case-sensitive names. The pointer leads into the record, so do not
// keep it across a set or erase.
const DbValue* DbRecord::find(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (k == name) return &v;
  }
  return nullptr;
}

const DbValue& DbRecord::at(std::string_view name) const {
  if (const DbValue* v = find(name)) return *v;
  throw DbKeyError("columna inexistente: " + std::string(name));
}

// The fallback is for a missing column only: one that is present and null returns the null.
DbValue DbRecord::get(std::string_view name, DbValue fallback) const {
  if (const DbValue* v = find(name)) return *v;
  return fallback;
}

void DbRecord::set(std::string name, DbValue value) {
  for (auto& [k, v] : entries_) {
    if (k == name) {
      // Replaced in place, so an updated column keeps its position; only new names go to the end.
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

bool DbRecord::erase(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == name) {
      // Returning at once matters, because erasing invalidates the iterator the loop would
      // advance.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> DbRecord::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

nlohmann::ordered_json DbRecord::to_json() const {
  // Starting from an explicit object makes an empty record {} and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : entries_) j[k] = v;
  return j;
}

void to_json(nlohmann::json& j, const DbRecord& r) {
  // nlohmann::json sorts its keys; only ordered_json keeps the column order.
  j = nlohmann::json::object();
  for (const auto& [k, v] : r) j[k] = v;
}

void to_json(nlohmann::ordered_json& j, const DbRecord& r) { j = r.to_json(); }

nlohmann::ordered_json records_to_json(const std::vector<DbRecord>& records) {
  // An explicit array, so no records gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

// Names are bare and values use their own printer: {id: 1, name: "Ana"}.
std::ostream& operator<<(std::ostream& os, const DbRecord& r) {
  os << '{';
  bool first = true;
  for (const auto& [k, v] : r) {
    os << (first ? "" : ", ") << k << ": " << v;
    first = false;
  }
  return os << '}';
}

// ---- ResultColumns / ResultRow ----------------------------------------------

ResultColumns::ResultColumns(std::vector<std::string> names) : names_(std::move(names)) {
  // A key's value is its last appearance; its place is its first (the order
  // in which a mapping built column by column would hold it).
  std::unordered_map<std::string_view, std::size_t> slot;
  // For the names a, b, a the positions grow to [0, 1]; the third name then finds the slot of the
  // first and changes them to [2, 1], while the keys stay [a, b].
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // emplace leaves an existing entry alone and returns it, so `it->second` is the key's index
    // whether it is new or repeated. The views used as map keys point into names_, which must not
    // change during the loop.
    auto [it, fresh] = slot.emplace(names_[i], keys_.size());
    if (fresh) {
      keys_.push_back(names_[i]);
      key_positions_.push_back(i);
    } else {
      key_positions_[it->second] = i;
    }
  }
}

// `values` needs one entry per column name, because lookups by name index it without a range
// check.
ResultRow::ResultRow(std::shared_ptr<const ResultColumns> columns, std::vector<DbValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const DbValue& ResultRow::operator[](std::string_view name) const {
  if (auto pos = columns_->position_of(name)) return values_[*pos];
  throw DbKeyError("columna inexistente: " + std::string(name));
}

const DbValue& ResultRow::operator[](int position) const {
  // Signed, so that a negative position can be added and compared without wrapping around. With
  // three values, -1 reads index 2 and -3 index 0, while -4 comes out as -1 and throws.
  const auto n = static_cast<long long>(values_.size());
  long long p = position < 0 ? n + position : position;
  if (p < 0 || p >= n) {
    throw DbKeyError("posición fuera de la fila: " + std::to_string(position));
  }
  return values_[static_cast<std::size_t>(p)];
}

DbValue ResultRow::get(std::string_view name, DbValue fallback) const {
  if (auto pos = columns_->position_of(name)) return values_[*pos];
  return fallback;
}

// True for a column that is present but null.
bool ResultRow::contains(std::string_view name) const {
  return columns_->position_of(name).has_value();
}

// Copies the values and leaves the row usable; the overload for expiring rows moves them out.
DbRecord ResultRow::to_record() const& {
  const auto& keys = columns_->keys();
  const auto& pos = columns_->key_positions();
  std::vector<DbRecord::Entry> entries;
  entries.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) entries.emplace_back(keys[k], values_[pos[k]]);
  return DbRecord(std::move(entries));
}

DbRecord ResultRow::to_record() && {
  // Each key takes a value of its own position (a repeated name, the last
  // one), so no value is moved from twice.
  const auto& keys = columns_->keys();
  const auto& pos = columns_->key_positions();
  std::vector<DbRecord::Entry> entries;
  entries.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    entries.emplace_back(keys[k], std::move(values_[pos[k]]));
  }
  return DbRecord(std::move(entries));
}

// Gives the same object as to_record().to_json() without building the record in between.
nlohmann::ordered_json ResultRow::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const auto& keys = columns_->keys();
  const auto& pos = columns_->key_positions();
  for (std::size_t k = 0; k < keys.size(); ++k) j[keys[k]] = values_[pos[k]];
  return j;
}

std::vector<DbRecord> to_records(const std::vector<ResultRow>& rows) {
  std::vector<DbRecord> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.to_record());
  return out;
}

std::vector<DbRecord> to_records(std::vector<ResultRow>&& rows) {
  std::vector<DbRecord> out;
  out.reserve(rows.size());
  // The std::move selects the overload that moves values out, which spares copying long texts and
  // bytes.
  for (auto& r : rows) out.push_back(std::move(r).to_record());
  // The rows now hold moved-from values, so they are dropped and the caller's vector is left
  // empty.
  rows.clear();
  return out;
}

}  // namespace orvalis
