// A page template compiled once into literal text and the tags between it,
// drawn straight from the page's own data (JSON or general template data)
// and its page-wide values, without building general template data per
// request.
//
// It draws byte for byte what the general renderer (kainjow) draws for the
// same values: its rules for lines that hold only section tags and blanks,
// dotted names, `{{.}}`, truthiness (false, null and empty lists are false;
// empty text, empty objects and numbers are true), numbers as their JSON
// text, and section lambdas that are display filters. What it cannot draw
// exactly it refuses: compile() gives nullopt for a template with partial
// tags or other delimiters, and render() gives false when the data holds a
// lambda that is not a known filter; the caller then uses the general
// renderer.
//
// A compiled template is read-only after compile(): render() may run on any
// number of threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "web/page_value.h"

namespace orvalis {

// A section lambda of the globals that formats what its section draws.
struct TemplateFilter {
  std::string name;
  std::function<std::string(std::string_view)> format;
};

// What a page is drawn from, nearest first: its own values (at most one of
// `json` and `data`), then the page-wide values where the page has no value
// of that name, then the globals. Every pointer may be null.
struct PageSources {
  const nlohmann::json* json = nullptr;
  const kainjow::mustache::data* data = nullptr;
  const PageValue* page_wide = nullptr;
  const kainjow::mustache::data* globals = nullptr;
  const std::vector<TemplateFilter>* filters = nullptr;
};

class CompiledTemplate {
 public:
  // nullopt when `text` uses what the compiled form leaves to the general
  // renderer, or is not a valid template.
  static std::optional<CompiledTemplate> compile(std::string_view text);

  // Appends the page to `out`; false (and `out` in an unspecified state)
  // when the data asks for what only the general renderer does.
  bool render(const PageSources& sources, std::string& out) const;

  // A name as the tags give it, split at its dots once.
  struct Name {
    std::string whole;
    std::vector<std::string> parts;  // as the general renderer splits it
    bool dot = false;                // `{{.}}`
    bool dotted = false;
  };
  struct Node {
    enum class Kind : unsigned char { kText, kNewline, kEscaped, kRaw, kSection, kInverted };
    Kind kind = Kind::kText;
    std::string text;  // kText, kNewline
    Name name;         // tags
    std::vector<Node> children;
  };

 private:
  std::vector<Node> nodes_;
};

}  // namespace orvalis
