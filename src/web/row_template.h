// Long lists drawn without the general template data: the part of a page
// template that repeats once per row, compiled once into literal text and
// the row's own fields, and filled straight from a table of text cells.
//
// A list section can be compiled when it is a block of whole lines:
//
//       {{#filas}}
//       <tr><td>{{nombre}}</td><td>{{{enlace}}}</td></tr>
//       {{/filas}}
//
// its opening and closing tags each alone on their line (spaces or tabs
// before them), the lines between holding only text and the row's fields
// as `{{x}}` (escaped), `{{{x}}}` or `{{&x}}` (raw), and the section's name
// used nowhere else in the page. Anything else (inner sections, comments,
// partials, names that are not row fields) is left to the general
// renderer. What a compiled section draws is byte for byte what the
// general renderer draws for the same rows, the empty list included.
//
// RowTable and RowTemplate hold no shared state: a compiled template is
// read-only and may be used from any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

namespace orvalis {

// The rows of a list: `fields` names the columns, each row gives one text
// per column in that order. The cells are kept end to end in one text, so
// a list of thousands of rows costs a few allocations, not one per cell.
class RowTable {
 public:
  explicit RowTable(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  const std::vector<std::string>& fields() const { return fields_; }
  std::size_t size() const { return fields_.empty() ? 0 : ends_.size() / fields_.size(); }
  bool empty() const { return ends_.empty(); }
  // Room for `rows` rows of about `row_bytes` bytes of text each.
  void reserve(std::size_t rows, std::size_t row_bytes) {
    ends_.reserve(rows * fields_.size());
    text_.reserve(rows * row_bytes);
  }

  // Appends a cell to the row being filled; a row is complete after one
  // cell per field. Rows must be completed before the table is drawn.
  void add(std::string_view cell) {
    text_ += cell;
    ends_.push_back(text_.size());
  }
  // Appends the cell that `write(text)` appends to the text it is given
  // (the table's own: nothing else may be changed in it).
  template <typename Write>
  void add_written(Write&& write) {
    write(text_);
    ends_.push_back(text_.size());
  }
  std::string_view cell(std::size_t row, std::size_t field) const {
    const std::size_t i = row * fields_.size() + field;
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

  // The rows as general template data: a list of objects, one text value
  // per field (what a compiled section would have been given otherwise).
  kainjow::mustache::data to_data() const;

 private:
  std::vector<std::string> fields_;
  std::string text_;               // every cell, end to end
  std::vector<std::size_t> ends_;  // where each cell ends in text_
};

// HTML escaping exactly as the page templates escape `{{x}}`, appended to
// `out`.
void append_html_escaped(std::string& out, std::string_view text);

class RowTemplate {
 public:
  // Compiles the section `name` of `text` for rows with `fields`; nullopt
  // when it is not a block the compiled path draws exactly (see above).
  static std::optional<RowTemplate> compile(std::string_view text, std::string_view name,
                                            const std::vector<std::string>& fields);

  // Where the section lies in the text it was compiled from: from the
  // start of the opening tag's line to just past the closing tag's line.
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }

  // The text the compiled section leaves in its place: one raw variable
  // `placeholder` on a line of its own.
  std::string replacement(std::string_view placeholder) const;
  // The placeholder's value for `rows`, whose fields must be the ones the
  // template was compiled for: with the replacement's own line end, what
  // the section draws.
  std::string render(const RowTable& rows) const;

 private:
  struct Piece {
    std::string literal;  // text before the field
    int field = -1;       // index into the fields, -1 for none (the last piece)
    bool escaped = true;
  };

  RowTemplate() = default;

  std::vector<Piece> pieces_;
  std::string indent_;     // before the opening tag: all an empty list draws of its lines
  bool line_end_ = false;  // a line end follows the closing tag
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace orvalis
