/*
 * Parses template text in one pass into a tree of nodes, then walks that tree and appends the
 * output straight to the caller's string. While parsing, a list of open sections decides which
 * node receives the next child. While drawing, nodes() handles one list and section() and
 * children() recurse back into it, pushing the current value on a stack that lookup() searches
 * from the nearest end. The stack holds plain pointers into the page's sources, so these must stay
 * alive and unchanged during the call. A false result from a nested step goes straight up to
 * render(), with partial output left behind.
 */
#include "web/compiled_template.h"

#include <cstdint>

#include "web/row_template.h"

namespace orvalis {
namespace {

using Node = CompiledTemplate::Node;
using Name = CompiledTemplate::Name;
using mdata = kainjow::mustache::data;
using json = nlohmann::json;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// "a.b" gives the parts a and b, "a..b" gives a, an empty part and b, and "a." gives just a. A
// name without a dot keeps parts empty and is looked up by whole.
Name make_name(std::string_view whole) {
  Name n;
  n.whole = std::string(whole);
  n.dot = whole == ".";
  n.dotted = !n.dot && whole.find('.') != std::string_view::npos;
  if (n.dotted) {
    // Split as std::getline splits: a trailing dot adds no empty part.
    std::string part;
    for (const char c : whole) {
      if (c == '.') {
        n.parts.push_back(std::move(part));
        // A moved-from string has an unspecified value, so it is cleared before the next part is
        // collected.
        part.clear();
      } else {
        part += c;
      }
    }
    if (!part.empty()) n.parts.push_back(std::move(part));
  }
  return n;
}

// A value being drawn: one of the page's own JSON values, a value of general
// template data, a page-wide value, or the page itself (its own values over
// the page-wide ones).
struct Ref {
  // The source says which type p points to, so each accessor below may be used only after checking
  // it. kRoot carries no pointer, because its values come from the renderer's sources.
  enum class Src : unsigned char { kNone, kJson, kData, kValue, kRoot };
  Src src = Src::kNone;
  const void* p = nullptr;

  // Tells whether a name was found, not whether its value is truthy: a JSON false or null that was
  // found still counts here and ends the lookup.
  explicit operator bool() const { return src != Src::kNone; }
  const json& j() const { return *static_cast<const json*>(p); }
  const mdata& d() const { return *static_cast<const mdata*>(p); }
  const PageValue& v() const { return *static_cast<const PageValue*>(p); }
};

Ref json_ref(const json* j) { return {Ref::Src::kJson, j}; }
Ref data_ref(const mdata* d) { return d ? Ref{Ref::Src::kData, d} : Ref{}; }
Ref value_ref(const PageValue* v) { return v ? Ref{Ref::Src::kValue, v} : Ref{}; }

struct Renderer {
  const PageSources& sources;
  // Must not be empty while nodes are drawn, since `{{.}}` takes the last element unchecked.
  // render() puts in the bottom entries, and children() pops what it pushed even on failure.
  std::vector<Ref> stack;  // nearest last

  // The output and the state of its current line: a line that held a
  // section tag and drew only blanks is dropped with its line end.
  struct Out {
    std::string& s;
    // An offset rather than a pointer, because appending may reallocate the string.
    std::size_t line_start;
    bool section_line = false;

    bool blank_line() const {
      for (std::size_t i = line_start; i < s.size(); ++i) {
        if (s[i] != ' ' && s[i] != '\t') return false;
      }
      return true;
    }
    // With x true, "a\n{{#x}}\nb\n{{/x}}\n" draws "a\nb\n": both tag lines are blank in the output
    // when their line end arrives, so they vanish. The test looks at drawn output, so a variable
    // that drew nothing doesn't save the line.
    void newline(const std::string& text) {
      if (section_line && blank_line()) {
        s.resize(line_start);
      } else {
        s += text;
      }
      line_start = s.size();
      section_line = false;
    }
    // The last line may have no line end to trigger the check, so blanks before a closing tag at
    // the very end are removed here.
    void finish() {
      if (section_line && blank_line()) s.resize(line_start);
      section_line = false;
    }
  };

  Ref get(Ref r, const std::string& key) const {
    switch (r.src) {
      case Ref::Src::kJson: {
        const json& j = r.j();
        if (!j.is_object()) return {};
        const auto it = j.find(key);
        return it == j.end() ? Ref{} : json_ref(&*it);
      }
      case Ref::Src::kData:
        return data_ref(r.d().get(key));
      case Ref::Src::kValue:
        return value_ref(r.v().get(key));
      case Ref::Src::kRoot: {
        if (sources.json) {
          const auto it = sources.json->find(key);
          // A value of the page's own hides the page-wide one of the same name even when it is
          // null or false.
          if (it != sources.json->end()) return json_ref(&*it);
        } else if (sources.data) {
          if (const mdata* d = sources.data->get(key)) return data_ref(d);
        }
        return sources.page_wide ? value_ref(sources.page_wide->get(key)) : Ref{};
      }
      case Ref::Src::kNone:
        break;
    }
    return {};
  }

  Ref lookup(const Name& name) const {
    if (name.dot) return stack.back();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (!name.dotted) {
        if (const Ref r = get(*it, name.whole)) return r;
        continue;
      }
      // A dotted path must resolve completely from one level. If the nearest level has a but no
      // a.b, the search starts again from a at the next level out.
      Ref r = *it;
      for (const std::string& part : name.parts) {
        r = get(r, part);
        if (!r) break;
      }
      if (r) return r;
    }
    return {};
  }

  // Callers must rule out a name that wasn't found first, because an empty reference falls to the
  // default and gives true.
  static bool truthy(Ref r) {
    switch (r.src) {
      case Ref::Src::kJson:
        switch (r.j().type()) {
          case json::value_t::boolean:
            return r.j().get<bool>();
          case json::value_t::array:
            return !r.j().empty();
          case json::value_t::object:
          case json::value_t::string:
          case json::value_t::number_integer:
          case json::value_t::number_unsigned:
          case json::value_t::number_float:
            return true;
          default:
            return false;
        }
      case Ref::Src::kData:
        return !r.d().is_false() && !r.d().is_empty_list();
      case Ref::Src::kValue:
        switch (r.v().kind()) {
          case PageValue::Kind::kFalse:
            return false;
          case PageValue::Kind::kList:
            return !r.v().items().empty();
          default:
            return true;
        }
      default:
        return true;
    }
  }

  static bool is_lambda(Ref r) {
    return r.src == Ref::Src::kData && (r.d().is_lambda() || r.d().is_lambda2());
  }

  // Draws a variable's value; false for a lambda.
  static bool variable(Ref r, bool escaped, Out& out) {
    const auto put = [&](std::string_view text) {
      if (escaped) {
        append_html_escaped(out.s, text);
      } else {
        out.s += text;
      }
    };
    switch (r.src) {
      case Ref::Src::kJson:
        switch (r.j().type()) {
          case json::value_t::string:
            put(r.j().get_ref<const std::string&>());
            break;
          case json::value_t::number_integer:
            put(std::to_string(r.j().get<std::int64_t>()));
            break;
          case json::value_t::number_unsigned:
            put(std::to_string(r.j().get<std::uint64_t>()));
            break;
          case json::value_t::number_float:
            // dump() keeps 0.5 as "0.5", where std::to_string would write "0.500000".
            put(r.j().dump());
            break;
          // Booleans, null, arrays and objects draw nothing, yet this is still success and not a
          // reason to give up.
          default:
            break;
        }
        return true;
      case Ref::Src::kData:
        if (r.d().is_lambda() || r.d().is_lambda2()) return false;
        if (r.d().is_string()) put(r.d().string_value());
        return true;
      case Ref::Src::kValue:
        if (r.v().kind() == PageValue::Kind::kText) put(r.v().text());
        return true;
      default:
        return true;
    }
  }

  const TemplateFilter* filter_for(const Name& name, Ref value) const {
    if (!sources.filters || !sources.globals || value.src != Ref::Src::kData) return nullptr;
    // Compares addresses, not names: a lambda that comes from nearer data under a filter's name is
    // not the global one and makes the render fail.
    if (sources.globals->get(name.whole) != &value.d()) return nullptr;
    for (const TemplateFilter& f : *sources.filters) {
      if (f.name == name.whole) return &f;
    }
    return nullptr;
  }

  bool children(const Node& node, Ref pushed, Out& out) {
    // Set before and after the children, because a line end inside them clears the flag and the
    // closing tag may stand on a different line from the opening one.
    out.section_line = true;
    // An inverted section whose name wasn't found passes an empty reference; it adds no level, so
    // `{{.}}` inside still means the surrounding value.
    if (pushed) stack.push_back(pushed);
    const bool ok = nodes(node.children, out);
    if (pushed) stack.pop_back();
    out.section_line = true;
    return ok;
  }

  bool section(const Node& node, Out& out) {
    const Ref value = lookup(node.name);
    if (!value) return true;
    if (is_lambda(value)) {
      // A display filter: its section drawn on its own, then formatted.
      const TemplateFilter* f = filter_for(node.name, value);
      if (!f) return false;
      std::string inner;
      // The filter needs the finished inner text, so it gets a line state of its own, starting at
      // offset 0 of a separate string.
      Out sub{inner, 0};
      if (!nodes(node.children, sub)) return false;
      sub.finish();
      out.s += f->format(inner);
      return true;
    }
    // A section that isn't drawn leaves section_line as it was, so it doesn't by itself cause its
    // line to be dropped.
    if (!truthy(value)) return true;
    switch (value.src) {
      case Ref::Src::kJson:
        if (value.j().is_array()) {
          // Each item becomes the nearest value in turn: over [1,2], a body of "{{.}}," draws
          // "1,2,".
          for (const json& item : value.j()) {
            if (!children(node, json_ref(&item), out)) return false;
          }
          return true;
        }
        break;
      case Ref::Src::kData:
        if (value.d().is_list()) {
          for (const mdata& item : value.d().list_value()) {
            if (!children(node, data_ref(&item), out)) return false;
          }
          return true;
        }
        break;
      case Ref::Src::kValue:
        if (value.v().kind() == PageValue::Kind::kList) {
          for (const PageValue& item : value.v().items()) {
            if (!children(node, value_ref(&item), out)) return false;
          }
          return true;
        }
        break;
      default:
        break;
    }
    // Anything truthy that isn't a list is drawn once, with itself as the nearest value, so names
    // inside look in an object first.
    return children(node, value, out);
  }

  bool nodes(const std::vector<Node>& list, Out& out) {
    for (const Node& node : list) {
      switch (node.kind) {
        case Node::Kind::kText:
          out.s += node.text;
          break;
        case Node::Kind::kNewline:
          out.newline(node.text);
          break;
        case Node::Kind::kEscaped:
        case Node::Kind::kRaw:
          if (const Ref r = lookup(node.name)) {
            if (!variable(r, node.kind == Node::Kind::kEscaped, out)) return false;
          }
          break;
        case Node::Kind::kSection:
          if (!section(node, out)) return false;
          break;
        case Node::Kind::kInverted: {
          const Ref value = lookup(node.name);
          if (!value || !truthy(value)) {
            if (!children(node, value, out)) return false;
          }
          break;
        }
      }
    }
    return true;
  }
};

}  // namespace

std::optional<CompiledTemplate> CompiledTemplate::compile(std::string_view text) {
  CompiledTemplate out;
  // These pointers into child vectors stay valid because new nodes go only to the innermost open
  // section, so no vector holding an open node grows until that node is closed.
  std::vector<Node*> open;  // the sections being read, innermost last
  const auto here = [&]() -> std::vector<Node>& {
    return open.empty() ? out.nodes_ : open.back()->children;
  };
  std::string pending;
  const auto flush_text = [&] {
    if (pending.empty()) return;
    Node n;
    n.text = std::move(pending);
    pending.clear();
    here().push_back(std::move(n));
  };
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // compare() clamps at the end of the text, so a single last character is compared without
    // reading past it.
    if (text.compare(pos, 2, "{{") != 0) {
      // The two-character line end is tested first; otherwise "\r\n" would become two line ends.
      const std::size_t newline = text.compare(pos, 2, "\r\n") == 0          ? 2
                                  : (text[pos] == '\n' || text[pos] == '\r') ? 1
                                                                             : 0;
      if (newline == 0) {
        pending += text[pos++];
        continue;
      }
      flush_text();
      Node n;
      n.kind = Node::Kind::kNewline;
      n.text = std::string(text.substr(pos, newline));
      here().push_back(std::move(n));
      pos += newline;
      continue;
    }
    flush_text();
    // A tag, read as the general renderer reads it.
    std::size_t contents = pos + 2;
    // When the text ends right after "{{", there is no next character to look at, so the position
    // is checked first.
    const bool triple = pos != size - 2 && text[contents] == '{';
    const std::string_view end_delim = triple ? "}}}" : "}}";
    if (triple) ++contents;
    const std::size_t end = text.find(end_delim, contents);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view tag = trim_space(text.substr(contents, end - contents));
    pos = end + end_delim.size();
    if (!tag.empty() && tag.front() == '=') return std::nullopt;  // other delimiters

    Node n;
    if (triple) {
      n.kind = Node::Kind::kRaw;
      n.name = make_name(tag);
    } else if (tag.empty()) {
      n.kind = Node::Kind::kEscaped;
      n.name = make_name(tag);
    } else {
      const std::string_view rest = trim_space(tag.substr(1));
      switch (tag.front()) {
        case '#':
        case '^':
          n.kind = tag.front() == '#' ? Node::Kind::kSection : Node::Kind::kInverted;
          n.name = make_name(rest);
          here().push_back(std::move(n));
          // here() is evaluated before the list of open sections grows, so it still names the
          // parent's list and back() is the node just added.
          open.push_back(&here().back());
          continue;
        case '/':
          // Sections must close in reverse order: "{{#a}}{{#b}}{{/a}}" is refused because b is the
          // innermost.
          if (open.empty() || open.back()->name.whole != rest) return std::nullopt;
          open.pop_back();
          continue;
        case '>':
          return std::nullopt;  // partials are the general renderer's
        case '!':
          // A comment leaves no node, so a line holding only a comment keeps its line end.
          continue;
        case '&':
          n.kind = Node::Kind::kRaw;
          n.name = make_name(rest);
          break;
        default:
          n.kind = Node::Kind::kEscaped;
          n.name = make_name(tag);
          break;
      }
    }
    here().push_back(std::move(n));
  }
  flush_text();
  if (!open.empty()) return std::nullopt;
  return out;
}

bool CompiledTemplate::render(const PageSources& sources, std::string& out) const {
  Renderer r{sources, {}};
  r.stack.reserve(8);
  // Pushed first and therefore searched last, after the page's values.
  if (sources.globals) r.stack.push_back(data_ref(sources.globals));
  // Page-wide values join the page's own only when those are an object.
  if (sources.json && !sources.json->is_object()) {
    r.stack.push_back(json_ref(sources.json));
  } else if (sources.data && !sources.data->is_object()) {
    r.stack.push_back(data_ref(sources.data));
  } else {
    // Also chosen when the page has no values of its own, which leaves the page-wide ones
    // reachable.
    r.stack.push_back({Ref::Src::kRoot, nullptr});
  }
  // Starting at the present end keeps text already in the string from being trimmed as part of a
  // blank line.
  Renderer::Out o{out, out.size()};
  if (!r.nodes(nodes_, o)) return false;
  o.finish();
  return true;
}

}  // namespace orvalis
