// Submitted fields: the form body, the query string and multipart uploads.
// A FormData is filled once while the request is read and only read after;
// it belongs to one request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_util.h"

namespace orvalis {

// Named values in the order they were sent; a name may repeat.
class FormData {
 public:
  FormData() = default;
  explicit FormData(ParamList items) : items_(std::move(items)) {}

  void add(std::string name, std::string value);

  // The first value of `name` trimmed of surrounding white space; empty text
  // when the field is absent. Form values are always read this way unless a
  // page needs them exactly as typed.
  std::string get(std::string_view name) const;
  // Same, but nullopt when the field is absent (present-and-empty gives "").
  std::optional<std::string> get_optional(std::string_view name) const;
  // The first value exactly as sent; nullopt when absent.
  std::optional<std::string> get_raw(std::string_view name) const;
  // Every value of `name`, trimmed, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const;

  const ParamList& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  const std::string* find(std::string_view name) const;

  ParamList items_;
};

// One uploaded file of a multipart form (a part sent with a file name).
struct UploadedFile {
  std::string field;         // form field name
  std::string filename;      // as the client sent it: never use it as a path
  std::string content_type;  // as the client sent it
  std::string content;       // the bytes
};

}  // namespace orvalis
