/*
 * Packs the text cells of many rows into one string per chunk and rebuilds each row as views into
 * it.
 */
#include "data/parallel_rows.h"

#include <algorithm>

#include "shell/processor_count.h"

namespace orvalis {

void TextRowChunk::add(CompatCursor::TextCells cells) {
  for (const std::optional<std::string_view>& c : cells) {
    if (!c) {
      cells_.push_back({});
      continue;
    }
    // An offset survives text_ reallocating as it grows, where a view would not: "ab", null, "c"
    // gives offsets 0 and 2.
    cells_.push_back({text_.size(), static_cast<std::uint32_t>(c->size()), false});
    text_.append(*c);
  }
}

CompatCursor::TextCells TextRowChunk::row(
    std::size_t i, std::vector<std::optional<std::string_view>>& scratch) const {
  scratch.clear();
  for (std::size_t k = i * columns_; k < (i + 1) * columns_; ++k) {
    const Cell& c = cells_[k];
    if (c.null) {
      scratch.emplace_back(std::nullopt);
    } else {
      scratch.emplace_back(std::string_view(text_).substr(c.offset, c.length));
    }
  }
  return scratch;
}

// With one core this is 0, and the stepping thread builds every row.
std::size_t parallel_row_helpers() { return std::min<std::size_t>(3, available_cores() - 1); }

}  // namespace orvalis
