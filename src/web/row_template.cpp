/*
 * Compiles one list section of a page template into alternating literal text and field indexes,
 * then draws a table's cells through them without building general template data. compile accepts
 * only a narrow layout and gives nullopt for the rest, for which to_data supplies the same rows in
 * general form. After a successful compile, the range from begin_ to end_ gives way to the text of
 * replacement, and render produces the value for that placeholder. The two share line_end_, which
 * decides which of them supplies the final newline.
 */
#include "web/row_template.h"

#include <algorithm>
#include <array>

namespace orvalis {
namespace {

// Empty text counts as blank too, which is how a tag with no indent passes.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // All-blank text has to leave here, since substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// True when a tag outside [skip_begin, skip_end) of `text` names `name` (or
// a value inside it): the page then reads the list itself, so it must get
// the list as general data.
bool named_elsewhere(std::string_view text, std::string_view name, std::size_t skip_begin,
                     std::size_t skip_end) {
  for (std::size_t pos = text.find("{{"); pos != std::string_view::npos;
       pos = text.find("{{", pos + 2)) {
    if (pos >= skip_begin && pos < skip_end) continue;
    const auto close = text.find("}}", pos + 2);
    // An unclosed tag can't be judged, so it counts as a use and compile gives up.
    if (close == std::string_view::npos) return true;
    std::string_view tag = trimmed(text.substr(pos + 2, close - pos - 2));
    // One leading marker is dropped before comparing: "{{{filas}}}" is cut to "{filas" and becomes
    // "filas".
    if (!tag.empty() && std::string_view("#^/&{!>").find(tag.front()) != std::string_view::npos) {
      tag = trimmed(tag.substr(1));
    }
    // The dot test catches "filas.x" but lets a longer name such as "filas2" through.
    if (tag == name ||
        (tag.size() > name.size() && tag.starts_with(name) && tag[name.size()] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  // Runs of plain text found through a table and appended whole: a list's
  // cells are mostly plain, and a test per character of the five (what the
  // loop did before) cost more than the copying.
  static constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> t{};
    // The unsigned type keeps indexes within 0 to 255; a plain char may be negative for UTF-8
    // bytes.
    for (const unsigned char c : std::string_view("&<>\"'")) t[c] = true;
    return t;
  }();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    const char* q = p;
    while (q != end && !kEscaped[static_cast<unsigned char>(*q)]) ++q;
    // For "a<b" this appends "a", the switch adds "&lt;", and the next turn appends "b" and
    // returns.
    out.append(p, q);
    if (q == end) return;
    switch (*q) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      // Only the apostrophe gets here. A character added to kEscaped needs its own case, or it
      // would be written as an apostrophe.
      default:
        out.append("&apos;");
        break;
    }
    p = q + 1;
  }
}

kainjow::mustache::data RowTable::to_data() const {
  kainjow::mustache::data list{kainjow::mustache::data::type::list};
  // size() rounds down to whole rows, so the cells of an unfinished last row are left out.
  for (std::size_t r = 0; r < size(); ++r) {
    kainjow::mustache::data row{kainjow::mustache::data::type::object};
    for (std::size_t f = 0; f < fields_.size(); ++f) row.set(fields_[f], std::string(cell(r, f)));
    list.push_back(row);
  }
  return list;
}

std::optional<RowTemplate> RowTemplate::compile(std::string_view text, std::string_view name,
                                                const std::vector<std::string>& fields) {
  // Other delimiters would change what every tag below is.
  if (text.find("{{=") != std::string_view::npos) return std::nullopt;
  const std::string open = "{{#" + std::string(name) + "}}";
  const std::string close = "{{/" + std::string(name) + "}}";
  const auto open_at = text.find(open);
  // A second opening tag is refused because only one range can be replaced.
  if (open_at == std::string_view::npos ||
      text.find(open, open_at + open.size()) != std::string_view::npos) {
    return std::nullopt;
  }
  // With no earlier newline, rfind gives npos, and adding 1 wraps it to 0, the start of the text.
  const std::size_t line_start = open_at == 0 ? 0 : text.rfind('\n', open_at - 1) + 1;
  const std::size_t inner_begin = open_at + open.size() + 1;
  // The size test must come before the index. For "  {{#filas}}" and a newline, open_at is 2, the
  // tag has 10 characters, inner_begin is 13 and the newline sits at 12.
  if (!is_blank(text.substr(line_start, open_at - line_start)) || inner_begin > text.size() ||
      text[inner_begin - 1] != '\n') {
    return std::nullopt;
  }
  const auto close_at = text.find(close, inner_begin);
  if (close_at == std::string_view::npos) return std::nullopt;
  const std::size_t inner_end = text.rfind('\n', close_at - 1) + 1;
  // A closing tag on the line right after the opening one makes inner_end equal inner_begin, so a
  // section with no lines is refused.
  if (inner_end <= inner_begin || !is_blank(text.substr(inner_end, close_at - inner_end))) {
    return std::nullopt;
  }
  RowTemplate out;
  out.begin_ = line_start;
  out.end_ = close_at + close.size();
  if (out.end_ < text.size()) {
    if (text[out.end_] != '\n') return std::nullopt;
    out.line_end_ = true;
    // The range takes in the newline, so replacement has to put it back.
    ++out.end_;
  }
  out.indent_ = std::string(text.substr(line_start, open_at - line_start));
  // Needs begin_ and end_ in their final state, as they mark the section's own tags to skip.
  if (named_elsewhere(text, name, out.begin_, out.end_)) return std::nullopt;

  // The lines between the tags: text and the row's fields only.
  const std::string_view inner = text.substr(inner_begin, inner_end - inner_begin);
  std::size_t pos = 0;
  while (true) {
    const auto tag = inner.find("{{", pos);
    Piece piece;
    piece.literal =
        std::string(inner.substr(pos, tag == std::string_view::npos ? inner.npos : tag - pos));
    // The text after the last tag becomes a piece with field -1. It ends in a newline because
    // inner consists of whole lines.
    if (tag == std::string_view::npos) {
      out.pieces_.push_back(std::move(piece));
      break;
    }
    std::string_view field;
    if (inner.compare(tag, 3, "{{{") == 0) {
      const auto end = inner.find("}}}", tag + 3);
      if (end == std::string_view::npos) return std::nullopt;
      field = trimmed(inner.substr(tag + 3, end - tag - 3));
      piece.escaped = false;
      pos = end + 3;
    } else {
      const auto end = inner.find("}}", tag + 2);
      if (end == std::string_view::npos) return std::nullopt;
      field = trimmed(inner.substr(tag + 2, end - tag - 2));
      if (field.starts_with('&')) {
        field = trimmed(field.substr(1));
        piece.escaped = false;
      }
      pos = end + 2;
    }
    // Also turns away inner sections, comments, partials and dotted names, whose markers or dots
    // are not plain characters.
    if (!is_plain_name(field)) return std::nullopt;
    const auto it = std::find(fields.begin(), fields.end(), field);
    if (it == fields.end()) return std::nullopt;
    piece.field = static_cast<int>(it - fields.begin());
    out.pieces_.push_back(std::move(piece));
  }
  return out;
}

std::string RowTemplate::replacement(std::string_view placeholder) const {
  // Triple braces keep the value raw, since render has already escaped the cells that need it.
  std::string out = "{{{" + std::string(placeholder) + "}}}";
  if (line_end_) out += '\n';
  return out;
}

std::string RowTemplate::render(const RowTable& rows) const {
  // An empty list leaves its opening line's indent (the general renderer
  // keeps that line's leading blanks when the section draws nothing).
  if (rows.empty()) return indent_;
  // This only sizes the reservation, with 24 bytes allowed per piece for its value; longer cells
  // just make the string grow.
  std::size_t literal_size = 0;
  for (const Piece& p : pieces_) literal_size += p.literal.size() + 24;
  std::string out;
  out.reserve(rows.size() * literal_size);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const Piece& p : pieces_) {
      out += p.literal;
      if (p.field < 0) continue;
      // Cells are found by position, so the table's columns must be in the order given to compile.
      const std::string_view value = rows.cell(r, static_cast<std::size_t>(p.field));
      if (p.escaped) {
        append_html_escaped(out, value);
      } else {
        out += value;
      }
    }
  }
  // The replacement's own line end stands for the last row's.
  if (line_end_ && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace orvalis
