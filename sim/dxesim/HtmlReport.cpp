// `dxesim boot --html`: the boot report as one page a firmware engineer can look at and print.
// It is rendered from the report's JSON alone (what --report writes), with inline CSS and SVG:
// no script, no font and no image is fetched from anywhere. The boot's own parts (timeline,
// images, memory, PCI) are drawn here; every report section draws its own part through its
// `html` member, or is shown as tables of its JSON when it has none.
#include "sim/dxesim/HtmlReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "sim/dxesim/Boot.h"

namespace sim::html {

using nlohmann::json;

// Both kinds of quote are replaced too, so the result fits inside an attribute value as well as
// between tags. Working byte by byte leaves UTF-8 intact, since its multi-byte characters contain
// none of these five.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Gives a value as plain text: a string without its quotes, null as nothing, anything else as
// compact JSON. The result is not escaped, so it must pass through Escape before it is written to
// the page.
std::string Text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  // dump() would throw on a string that is not valid UTF-8; the replace handler puts a replacement
  // character there instead, so one odd byte cannot cost the whole page.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Finds a table's columns when the caller has no fixed list: the union of the rows' keys in order
// of first appearance. Keys inside one object come sorted, so rows {c, a} and {b} give a, c, b.
// Rows that are not objects add nothing.
std::vector<std::string> KeysOf(const json& rows) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  if (!rows.is_array()) return keys;
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    // insert() reports whether the key was new, which keeps duplicates out while the vector holds
    // the order.
    for (const auto& [k, v] : r.items())
      if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

// `keys` selects both the columns and their order; a member not named there is not shown.
// `headings` matches by position and may be shorter, in which case the key itself is the heading.
void Table(std::ostream& out, const json& rows, const std::vector<std::string>& keys,
           const std::vector<std::string>& headings) {
  // Also covers null, which is what At returns for a missing member, so callers need no test of
  // their own.
  if (!rows.is_array() || rows.empty()) {
    out << "<p class=\"none\">(none)</p>\n";
    return;
  }
  out << "<table><thead><tr>";
  for (size_t i = 0; i < keys.size(); ++i) out << "<th>" << Escape(i < headings.size() ? headings[i] : keys[i]) << "</th>";
  out << "</tr></thead><tbody>\n";
  for (const auto& r : rows) {
    out << "<tr>";
    for (const auto& k : keys) {
      std::string cell;
      // The contains() test is required: [] on a const object must not be given a missing key. A
      // row without the key gets an empty cell, so the columns stay aligned.
      if (r.is_object() && r.contains(k)) {
        const json& v = r[k];
        // Judged by the first element only. A list of objects becomes a table inside the cell and
        // is written without escaping, because the inner call has already produced markup.
        if (v.is_array() && !v.empty() && v[0].is_object()) {
          std::ostringstream nested;
          Table(nested, v, KeysOf(v));
          out << "<td>" << nested.str() << "</td>";
          continue;
        }
        cell = Text(v);
      } else if (!r.is_object() && k == keys.front()) {
        cell = Text(r);
      }
      out << "<td>" << Escape(cell) << "</td>";
    }
    out << "</tr>\n";
  }
  out << "</tbody></table>\n";
}

// The fallback rendering for JSON of unknown shape. Lists of objects become tables, objects become
// two-column tables whose structured members call this function again, other lists become bullets,
// and single values a paragraph.
void Value(std::ostream& out, const json& value) {
  if (value.is_array() && !value.empty() && value[0].is_object()) {
    Table(out, value, KeysOf(value));
  } else if (value.is_object()) {
    out << "<table><tbody>\n";
    for (const auto& [k, v] : value.items()) {
      out << "<tr><th>" << Escape(k) << "</th><td>";
      if (v.is_structured()) {
        Value(out, v);
      } else {
        out << Escape(Text(v));
      }
      out << "</td></tr>\n";
    }
    out << "</tbody></table>\n";
  } else if (value.is_array()) {
    if (value.empty()) {
      out << "<p class=\"none\">(none)</p>\n";
      return;
    }
    out << "<ul>";
    // Elements of such a list are not descended into; an inner array appears as its JSON text.
    for (const auto& v : value) out << "<li>" << Escape(Text(v)) << "</li>";
    out << "</ul>\n";
  } else {
    out << "<p>" << Escape(Text(value)) << "</p>\n";
  }
}

// Returns a CSS colour that depends on the name alone, so a bar and its legend entry match without
// sharing a table. The names must be spelt as MemoryTypeName returns them, or the type falls back
// to the hashed hue.
std::string ColourFor(const std::string& name) {
  // Names that one chart or legend shows side by side get hues far apart (a hash of the name
  // gave WB and WP, or BootServicesData and ACPIReclaim, nearly the same colour); any other name
  // a hue from its hash. Fixed saturation and lightness: readable on white and in print.
  static const std::pair<const char*, unsigned> fixed[] = {
      {"mtrr UC", 0},          {"mtrr WC", 60},           {"mtrr WT", 130},
      {"mtrr WP", 200},        {"mtrr WB", 270},
      // The memory types a board's map commonly holds at least 30 degrees apart.
      {"Reserved", 0},         {"Conventional", 36},      {"BootServicesCode", 100},
      {"BootServicesData", 140}, {"ACPIReclaim", 180},    {"MemoryMappedIO", 220},
      {"ACPINVS", 270},        {"RuntimeServicesCode", 300}, {"RuntimeServicesData", 330},
      {"LoaderCode", 60},      {"LoaderData", 80},        {"Unusable", 160},
      {"PalCode", 200},        {"MemoryMappedIOPortSpace", 240}, {"Persistent", 350},
      {"Unaccepted", 18}};
  unsigned hue = 0;
  bool known = false;
  for (const auto& [n, h] : fixed) {
    if (name == n) hue = h, known = true;
  }
  if (!known) {
    // FNV-1a written out, because std::hash may differ between libraries and the colours should
    // not. The multiplication wraps at 32 bits by design, and the unsigned char keeps bytes above
    // 127 from being sign-extended.
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    hue = h % 360;
  }
  char text[32];
  // The longest result, such as hsl(359,55%,62%), has 16 characters, well inside the buffer.
  std::snprintf(text, sizeof text, "hsl(%u,55%%,62%%)", hue);
  return text;
}

// Reads an address or number that the report may hold either as a number or as text; "0x1000"
// gives 4096. Anything unreadable gives 0 instead of an error, so a damaged report still renders.
uint64_t HexValue(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (!value.is_string()) return 0;
  const std::string s = value.get<std::string>();
  try {
    return std::stoull(s, nullptr, 0);
  } catch (...) {
    return 0;
  }
}

// Draws one row of bars on an axis running from 0 to axisEnd, in whatever unit the caller uses;
// bars, ticks and axisEnd must share it. The drawing is 1000 units wide and the browser scales it
// to the page. The extra 18 units below the bars hold the tick labels.
void BarChart(std::ostream& out, const std::vector<Bar>& bars, double axisEnd,
              const std::vector<std::pair<double, std::string>>& ticks, int height) {
  constexpr double kWidth = 1000;
  // An axis without length gets scale 0 instead of a division by zero.
  const double scale = axisEnd > 0 ? kWidth / axisEnd : 0;
  out << "<svg class=\"bars\" viewBox=\"0 0 " << kWidth << " " << height + 18 << "\" role=\"img\">\n";
  for (const Bar& b : bars) {
    // A bar is at least one unit wide, so that a tiny range can still be seen and hovered over.
    double x = b.start * scale, w = std::max(1.0, (b.end - b.start) * scale);
    out << "<rect x=\"" << x << "\" y=\"0\" width=\"" << w << "\" height=\"" << height << "\" fill=\""
        << Escape(b.colour) << "\" stroke=\"#333\" stroke-width=\"0.3\"><title>" << Escape(b.title.empty() ? b.label : b.title)
        << "</title></rect>\n";
    // The label is written only where it fits, reckoned at 8 units a character: "Conventional"
    // needs more than 96. Otherwise the name is still available from the hover title.
    if (w > 8.0 * b.label.size())
      out << "<text x=\"" << x + 3 << "\" y=\"" << height / 2 + 4 << "\" font-size=\"11\">" << Escape(b.label)
          << "</text>\n";
  }
  for (const auto& [at, label] : ticks) {
    out << "<line x1=\"" << at * scale << "\" x2=\"" << at * scale << "\" y1=\"" << height << "\" y2=\"" << height + 4
        << "\" stroke=\"#333\"/><text x=\"" << at * scale << "\" y=\"" << height + 15
        << "\" font-size=\"10\" text-anchor=\"middle\">" << Escape(label) << "</text>\n";
  }
  out << "</svg>\n";
}

}  // namespace sim::html

namespace sim {

namespace {

using nlohmann::json;
using namespace html;

// The class names here are shared with the markup written below, and ok, bad, warn, none, legend,
// tree and tag must be renamed in both places. For printing, the navigation is hidden and tables
// and charts are kept from splitting across pages.
const char* kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;margin:0 auto;max-width:1200px;padding:0 16px 48px;color:#1b1b1b;background:#fff}
h1{font-size:1.6em;margin:18px 0 4px} h2{font-size:1.25em;border-bottom:2px solid #2c5d8f;padding-bottom:3px;margin-top:34px}
h3{font-size:1.05em;margin:18px 0 6px}
nav a{margin-right:12px;color:#2c5d8f;text-decoration:none} nav a:hover{text-decoration:underline}
table{border-collapse:collapse;margin:6px 0 12px;font-size:12.5px;width:auto;max-width:100%}
th,td{border:1px solid #c9cfd6;padding:3px 6px;text-align:left;vertical-align:top;word-break:break-word}
th{background:#eef2f6} tbody tr:nth-child(even){background:#fafbfc}
.summary{display:flex;flex-wrap:wrap;gap:10px;margin:8px 0}
.summary div{border:1px solid #c9cfd6;border-radius:4px;padding:6px 10px;background:#f6f8fa}
.summary b{display:block;font-size:1.15em}
.none{color:#777;font-style:italic}
.ok{color:#1a7f37} .bad{color:#b3261e;font-weight:600} .warn{color:#9a6700}
svg{width:100%;height:auto;display:block;margin:6px 0}
ul.tree{list-style:none;padding-left:18px;margin:2px 0} ul.tree li{margin:1px 0;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12.5px}
.tag{display:inline-block;border-radius:3px;padding:0 5px;margin-left:6px;font-size:11px;background:#e3ecf7}
.tag.hp{background:#ffe3b3} .legend span{display:inline-block;margin-right:12px;font-size:12px}
.legend i{display:inline-block;width:11px;height:11px;margin-right:4px;vertical-align:middle;border:1px solid #555}
td.mono{white-space:nowrap}
code,.mono{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12.5px}
details summary{cursor:pointer;color:#2c5d8f}
@media print{nav{display:none} body{max-width:none} h2{break-after:avoid} table,svg{break-inside:avoid} details{display:block}}
)";

// A member of a report object, or null when the report has none (a report read back from a file
// may come from an older dxesim or be cut short).
const json& At(const json& j, const char* key) {
  // Static, so that the returned reference stays valid. A null value has size 0 and iterates as
  // empty, which lets callers chain At(At(r, "machine"), "pci") and loop over the result without
  // checking each step.
  static const json none;
  return j.is_object() && j.contains(key) ? j[key] : none;
}

// The position in the array is the UEFI memory type number, so the order must not change. Numbers
// outside 0 to 15, which vendors may use, are shown as "Other".
const char* MemoryTypeName(int type) {
  static const char* names[] = {"Reserved", "LoaderCode", "LoaderData", "BootServicesCode", "BootServicesData",
                                "RuntimeServicesCode", "RuntimeServicesData", "Conventional", "Unusable",
                                "ACPIReclaim", "ACPINVS", "MemoryMappedIO", "MemoryMappedIOPortSpace",
                                "PalCode", "Persistent", "Unaccepted"};
  return type >= 0 && type < 16 ? names[type] : "Other";
}

// Six decimals show whole microseconds: 1500000 ns becomes "0.001500 s".
std::string Seconds(uint64_t ns) {
  char t[32];
  std::snprintf(t, sizeof t, "%.6f s", ns / 1e9);
  return t;
}

// Picks the largest unit that leaves a value of at least 1, stopping at PiB.
std::string Size(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 5) v /= 1024, ++u;
  char t[32];
  // One decimal is kept only below 10 and never for plain bytes: 1536 gives "1.5 KiB", 16777216
  // gives "16 MiB", and 7 gives "7 B".
  std::snprintf(t, sizeof t, v < 10 && u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return t;
}

std::string HexText(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llX", static_cast<unsigned long long>(v));
  return t;
}

// ---- Timeline: the boot's steps and the trace on the virtual clock.

void Timeline(std::ostream& out, const json& r) {
  // Both lists may be null when the report lacks them; the loops below then draw nothing and the
  // tables have only their headings.
  const json& steps = At(r, "steps");
  const json& trace = At(r, "trace");
  uint64_t end = r.value("virtual_time_ns", uint64_t{0});
  // A step later than the reported total stretches the axis, so that its mark stays inside the
  // drawing.
  for (const auto& s : steps) end = std::max(end, s.value("time_ns", uint64_t{0}));
  // x() divides by this, so it must not be 0.
  if (end == 0) end = 1;
  // One lane per trace kind, steps on top.
  std::vector<std::string> kinds;
  // Lanes are numbered by the first appearance of their kind in the trace, and a linear search is
  // enough for a short list.
  for (const auto& e : trace) {
    std::string k = e.value("kind", "");
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
  }
  // The lane names occupy the 110 units on the left, and the plot ends at 960, which leaves room
  // for half of the last, centred time label.
  constexpr double kLeft = 110, kWidth = 850, kLane = 16;
  const double top = 30;
  // With three trace kinds this is 30 + 16 * 4 + 34 = 128: four lanes including the steps, and the
  // space below for the axis and its labels.
  const double height = top + kLane * (kinds.size() + 1) + 34;
  // Maps virtual time linearly: 0 goes to 110, half of `end` to 535 and `end` to 960.
  auto x = [&](uint64_t t) { return kLeft + kWidth * static_cast<double>(t) / static_cast<double>(end); };
  out << "<svg viewBox=\"0 0 1000 " << height << "\" role=\"img\" aria-label=\"boot timeline\">\n";
  out << "<text x=\"0\" y=\"" << top + 11 << "\" font-size=\"11\" font-weight=\"600\">boot steps</text>\n";
  for (const auto& s : steps) {
    uint64_t t = s.value("time_ns", uint64_t{0});
    std::string outcome = s.value("outcome", "");
    std::string colour = outcome == "done" ? "#2c5d8f" : outcome == "stopped" ? "#b3261e" : "#9aa5b1";
    // Each step's line runs down through every lane, so that trace events can be read against the
    // steps around them; it is half transparent so as not to hide their marks.
    out << "<line x1=\"" << x(t) << "\" x2=\"" << x(t) << "\" y1=\"" << top << "\" y2=\"" << top + kLane * (kinds.size() + 1)
        << "\" stroke=\"" << colour << "\" stroke-width=\"1\" stroke-opacity=\"0.45\"/>"
        << "<circle cx=\"" << x(t) << "\" cy=\"" << top + 7 << "\" r=\"4\" fill=\"" << colour << "\"><title>"
        << Escape(Seconds(t) + "  [" + outcome + "] " + s.value("event", "") +
                  (s.value("detail", "").empty() ? "" : ": " + s.value("detail", "")))
        << "</title></circle>\n";
  }
  for (size_t k = 0; k < kinds.size(); ++k) {
    // Lane 0 belongs to the boot steps, hence k + 1 here and lane + 1 for the marks below.
    double y = top + kLane * (k + 1);
    out << "<text x=\"0\" y=\"" << y + 11 << "\" font-size=\"11\">" << Escape(kinds[k]) << "</text>\n";
  }
  size_t drawn = 0;
  for (const auto& e : trace) {
    // Bounds the size of the drawing; the first 4000 events are drawn.
    if (++drawn > 4000) break;  // the table below lists every event
    std::string k = e.value("kind", "");
    // The search cannot miss, since `kinds` was built from this same trace.
    size_t lane = static_cast<size_t>(std::find(kinds.begin(), kinds.end(), k) - kinds.begin());
    double y = top + kLane * (lane + 1) + 7;
    uint64_t t = e.value("time_ns", uint64_t{0});
    // Moving the 3-unit mark left by 1.5 centres it on its time.
    out << "<rect x=\"" << x(t) - 1.5 << "\" y=\"" << y - 5 << "\" width=\"3\" height=\"10\" fill=\"" << ColourFor(k)
        << "\"><title>" << Escape(Seconds(t) + "  " + k + "  " + e.value("text", "")) << "</title></rect>\n";
  }
  const double axis = top + kLane * (kinds.size() + 1) + 4;
  out << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + kWidth << "\" y1=\"" << axis << "\" y2=\"" << axis
      << "\" stroke=\"#333\"/>\n";
  for (int i = 0; i <= 5; ++i) {
    // Dividing before multiplying cannot overflow. The remainder it drops puts the last label at
    // most 4 ns before `end`.
    uint64_t t = end / 5 * static_cast<uint64_t>(i);
    out << "<text x=\"" << x(t) << "\" y=\"" << axis + 14 << "\" font-size=\"10\" text-anchor=\"middle\">"
        << Escape(Seconds(t)) << "</text>\n";
  }
  out << "</svg>\n";
  out << "<h3>Boot steps</h3>\n<table><thead><tr><th>virtual time</th><th>step</th><th>outcome</th><th>detail</th></tr></thead><tbody>\n";
  for (const auto& s : steps) {
    std::string outcome = s.value("outcome", "");
    out << "<tr><td class=\"mono\">" << Seconds(s.value("time_ns", uint64_t{0})) << "</td><td>" << Escape(s.value("event", ""))
        << "</td><td class=\"" << (outcome == "done" ? "ok" : outcome == "stopped" ? "bad" : "warn") << "\">"
        << Escape(outcome) << "</td><td>" << Escape(s.value("detail", "")) << "</td></tr>\n";
  }
  out << "</tbody></table>\n";
  // The full trace can be long, so it starts folded and only its event count is visible.
  out << "<details><summary>Trace: " << trace.size() << " events</summary>\n<table><thead><tr><th>virtual time</th><th>kind</th><th>text</th></tr></thead><tbody>\n";
  for (const auto& e : trace)
    out << "<tr><td class=\"mono\">" << Seconds(e.value("time_ns", uint64_t{0})) << "</td><td>" << Escape(e.value("kind", ""))
        << "</td><td>" << Escape(e.value("text", "")) << "</td></tr>\n";
  out << "</tbody></table></details>\n";
}

void Images(std::ostream& out, const json& r) {
  // The columns are fixed, so their order does not depend on which members a given image has; an
  // image without an error simply has an empty last cell.
  Table(out, At(r, "images"), {"name", "loaded", "entered", "status", "authentication", "base", "preferred_base", "size", "error"});
}

// ---- Memory: the memory map by type, on a logarithmic address axis (the map spans bytes to
// terabytes), and the processors' memory-type ranges.

double LogPos(uint64_t address) { return std::log2(static_cast<double>(address) + 1.0); }

void Memory(std::ostream& out, const json& r) {
  // `produced` and the map itself may each be missing; the result is then null, and the chart is
  // replaced by a note below.
  const json& map = At(At(r, "produced"), "memory_map");
  // The axis reaches at least 4 GiB, so maps of small machines are drawn to the same scale.
  uint64_t top = 1ull << 32;
  for (const auto& d : map) top = std::max(top, HexValue(d["start"]) + d.value("pages", uint64_t{0}) * 4096);
  std::vector<Bar> bars;
  std::map<int, uint64_t> byType;
  for (const auto& d : map) {
    // Page counts are in UEFI's 4096-byte pages, whatever the processor's own page size.
    uint64_t start = HexValue(d["start"]), length = d.value("pages", uint64_t{0}) * 4096;
    int type = d.value("type", 0);
    byType[type] += length;
    // The ends are converted to the logarithmic axis here, because BarChart scales linearly. Each
    // doubling of the address takes the same width: on a 4 GiB axis, 1 MiB to 2 MiB is as wide as
    // 2 GiB to 4 GiB, about 31 units. The title carries the true addresses and size, which the
    // width cannot show.
    bars.push_back({LogPos(start), LogPos(start + length), MemoryTypeName(type), ColourFor(MemoryTypeName(type)),
                    std::string(MemoryTypeName(type)) + " " + HexText(start) + " - " + HexText(start + length) + " (" +
                        Size(length) + ")"});
  }
  std::vector<std::pair<double, std::string>> ticks;
  // A tick at 1 MiB and at each fourfold step after it: with a top of 4 GiB, seven ticks from 1
  // MiB to 4 GiB. The test of `a` ends the loop once the shift has pushed the bit out; 0 would
  // otherwise stay below `top` for ever.
  for (uint64_t a = 1ull << 20; a <= top && a; a <<= 2) ticks.push_back({LogPos(a), Size(a)});
  out << "<h3>Memory map (logarithmic address axis)</h3>\n";
  if (map.empty()) {
    out << "<p class=\"none\">(no memory map in the report)</p>\n";
  } else {
    BarChart(out, bars, LogPos(top), ticks);
    out << "<p class=\"legend\">";
    // Being a map, byType lists the types by number and adds up ranges of the same type that are
    // apart in memory.
    for (const auto& [type, bytes] : byType)
      out << "<span><i style=\"background:" << ColourFor(MemoryTypeName(type)) << "\"></i>" << MemoryTypeName(type) << " "
          << Size(bytes) << "</span>";
    out << "</p>\n";
  }
  out << "<h3>Processors</h3>\n";
  const json& cpus = At(At(r, "machine"), "cpus");
  // The columns come from the data, so members added to a processor's entry appear without a
  // change here.
  Table(out, cpus, KeysOf(cpus));
}

// ---- PCI: the functions as a tree under their root bridges; hot-plug controllers marked.

void Pci(std::ostream& out, const json& r) {
  const json& functions = At(At(r, "machine"), "pci");
  const json& controllers = At(At(At(r, "produced"), "hot_plug_controllers"), "controllers");
  // The pointers refer into `r`, which outlives this function's use of them. The key must be spelt
  // exactly as the PCI list's "function" member, since the two are joined by comparing text.
  std::map<std::string, const json*> hotPlug;  // "S/BB:DD.F" -> controller
  for (const auto& c : controllers)
    if (c.contains("location") && c["location"].is_string()) hotPlug[c["location"].get<std::string>()] = &c;
  struct Node {
    const json* f;
    unsigned segment, bus, secondary = 0, subordinate = 0;
    bool bridge = false;
    std::string bdf;
  };
  std::vector<Node> nodes;
  for (const auto& f : functions) {
    Node n{&f, 0, 0};
    std::string id = f.value("function", "");  // "S/BB:DD.F"
    unsigned dev = 0, fn = 0;
    // The segment is decimal, the rest hexadecimal: "0/00:1C.0" gives segment 0, bus 0. Parts that
    // do not match leave the zeros set above.
    std::sscanf(id.c_str(), "%u/%x:%x.%x", &n.segment, &n.bus, &dev, &fn);
    // Without a slash, find returns npos and npos + 1 wraps to 0, so the whole text is kept.
    n.bdf = id.substr(id.find('/') + 1);
    if (f.contains("buses")) {
      n.bridge = true;
      std::string b = f["buses"].get<std::string>();
      // The same wrap serves here: a single number without a dash is taken as both ends of the
      // range.
      size_t dash = b.find('-');
      n.secondary = static_cast<unsigned>(HexValue(b.substr(0, dash)));
      n.subordinate = static_cast<unsigned>(HexValue(b.substr(dash + 1)));
    }
    nodes.push_back(n);
  }
  // A std::function, because the lambda has to call itself. It writes the functions on one bus in
  // the report's order, and after each bridge the list for its secondary bus.
  std::function<void(unsigned, unsigned, int)> children = [&](unsigned segment, unsigned bus, int depth) {
    // A second limit beside the bus test below, so that a malformed report cannot nest the page
    // without bound.
    if (depth > 32) return;
    out << "<ul class=\"tree\">\n";
    for (const Node& n : nodes) {
      if (n.segment != segment || n.bus != bus) continue;
      out << "<li>" << Escape(n.bdf) << " <span class=\"mono\">" << Escape(n.f->value("ids", "")) << "</span> "
          << Escape(n.f->value("name", ""));
      if (n.bridge) out << "<span class=\"tag\">buses " << Escape((*n.f)["buses"].get<std::string>()) << "</span>";
      auto hp = hotPlug.find(n.f->value("function", ""));
      if (hp != hotPlug.end()) {
        out << "<span class=\"tag hp\">hot-plug controller</span>";
        // The padding is shortened to the bus count and sizes here; the hot-plug section below the
        // tree gives the details. Members that are missing come out as empty text.
        const json& c = *hp->second;
        if (c.contains("padding")) {
          const json& p = c["padding"];
          std::string pads = "buses " + Text(p.value("bus_count", json()));
          for (const char* k : {"io", "memory", "prefetchable_memory"})
            if (p.contains(k)) pads += std::string(", ") + k + " " + Text(p[k].value("size", json()));
          out << " <span class=\"mono\">padding: " << Escape(pads) << "</span>";
        }
      }
      // Bus numbers must rise going down, which rules out cycles and skips a bridge whose buses
      // were never assigned. The inner list is written before the closing tag so that it nests
      // inside the bridge's own entry.
      if (n.bridge && n.secondary > bus) children(segment, n.secondary, depth + 1);
      out << "</li>\n";
    }
    out << "</ul>\n";
  };
  std::set<unsigned> segments;
  for (const Node& n : nodes) segments.insert(n.segment);
  if (nodes.empty()) out << "<p class=\"none\">(no PCI functions)</p>\n";
  for (unsigned s : segments) {
    out << "<h3>Root bridge " << s << "</h3>\n";
    // The tree starts at the lowest bus listed for the segment, because a root bridge need not
    // begin at bus 0.
    unsigned root = ~0u;
    for (const Node& n : nodes)
      if (n.segment == s) root = std::min(root, n.bus);
    children(s, root, 0);
  }
  out << "<div id=\"hot_plug_controllers\">\n<h3>Hot-plug controllers and their padding</h3>\n";
  // The hot-plug section renders its own rows; the tree above only marks the controllers.
  const ReportSection* section = nullptr;
  for (const ReportSection& s : ReportSections())
    if (s.key == "hot_plug_controllers" && s.html) section = &s;
  const json& report = At(At(r, "produced"), "hot_plug_controllers");
  // Without a renderer, or when the report has no such object, the controllers are shown as a
  // generic table, which prints "(none)" for a missing list.
  if (section && report.is_object())
    section->html(report, out);
  else
    Table(out, controllers, KeysOf(controllers));
  out << "</div>\n";
}

// Opens a section and leaves it open: the caller must write the closing tag after the content. The
// id is the target of the navigation links, so both must use the same text.
void Section(std::ostream& out, const std::string& id, const std::string& title) {
  out << "<section id=\"" << Escape(id) << "\">\n<h2>" << Escape(title) << "</h2>\n";
}

}  // namespace

// Writes the page from top to bottom into one string. The summary is counted from the same lists
// that the parts below render, and parts missing from the report are passed on as null, not
// skipped, so the page keeps its layout.
std::string BootReportHtml(const json& r) {
  std::ostringstream out;
  const json& produced = At(r, "produced");
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      << "<title>dxesim boot report: " << Escape(r.value("board", "")) << " board</title>\n<style>" << kStyle
      << "</style>\n</head>\n<body>\n";
  out << "<header>\n<h1>dxesim boot: " << Escape(r.value("board", "")) << " board</h1>\n<div class=\"summary\">";
  size_t entered = 0;
  // The boolean adds 0 or 1; an image without the member counts as not entered.
  for (const auto& i : At(r, "images")) entered += i.value("entered", false);
  size_t done = 0;
  for (const auto& s : At(r, "steps")) done += s.value("outcome", "") == "done";
  out << "<div>images entered<b>" << entered << " of " << At(r, "images").size() << "</b></div>";
  out << "<div>boot steps done<b>" << done << " of " << At(r, "steps").size() << "</b></div>";
  out << "<div>virtual time<b>" << Seconds(r.value("virtual_time_ns", uint64_t{0})) << "</b></div>";
  // The text before this stops inside the class attribute, so each branch must supply the class
  // name, the closing quote and the bracket before its message. Only a string in "stopped" counts
  // as a stop; null or a missing member reads as having reached the operating system.
  out << "<div>outcome<b class=\"" << (At(r, "stopped").is_string() ? "bad\">stopped: " + Escape(At(r, "stopped").get<std::string>())
                                                                  : std::string("ok\">reached the operating system"))
      << "</b></div>";
  // A null list is empty and has size 0, so a report without the member shows 0 here.
  out << "<div>driver mistakes<b class=\"" << (At(produced, "mistakes").empty() ? "ok" : "bad") << "\">"
      << At(produced, "mistakes").size() << "</b></div>";
  out << "</div>\n<nav><a href=\"#timeline\">Timeline</a><a href=\"#images\">Images</a><a href=\"#memory\">Memory</a>"
      << "<a href=\"#pci\">PCI</a>";
  // The section key serves as link target here and as the id below. The hot-plug section gets no
  // link of its own because it is drawn inside the PCI part.
  for (const ReportSection& s : ReportSections())
    if (s.key != "hot_plug_controllers") out << "<a href=\"#" << Escape(s.key) << "\">" << Escape(s.htmlTitle.empty() ? s.key : s.htmlTitle) << "</a>";
  out << "<a href=\"#platform\">Platform</a></nav>\n</header>\n";

  Section(out, "timeline", "Timeline");
  Timeline(out, r);
  out << "</section>\n";
  Section(out, "images", "Images (dispatch order)");
  Images(out, r);
  out << "</section>\n";
  Section(out, "memory", "Memory");
  Memory(out, r);
  out << "</section>\n";
  Section(out, "pci", "PCI");
  Pci(out, r);
  out << "</section>\n";
  // Sections appear in the order ReportSections() gives, the same as in the navigation, so a new
  // section needs no change here.
  for (const ReportSection& s : ReportSections()) {
    if (s.key == "hot_plug_controllers") continue;  // drawn in the PCI tree
    Section(out, s.key, s.htmlTitle.empty() ? s.key : s.htmlTitle);
    // A section renders what its own collect produced; a report without it (read back from an
    // older dxesim, say) says so instead.
    const json& value = At(produced, s.key.c_str());
    if (value.is_null()) {
      out << "<p class=\"none\">(not in this report)</p>\n";
    } else if (s.html) {
      s.html(value, out);
    } else {
      Value(out, value);
    }
    out << "</section>\n";
  }
  Section(out, "platform", "Platform");
  out << "<h3>Configuration tables</h3>\n";
  Table(out, At(produced, "configuration_tables"), {"guid", "name", "address"});
  out << "<h3>Variables</h3>\n";
  Table(out, At(produced, "variables"), {"name", "guid", "attributes", "size", "data"});
  out << "<h3>Installed protocols</h3>\n";
  Table(out, At(produced, "protocols"), {"handle", "guid", "name"});
  // An empty console gets no heading at all. The pre element keeps the line breaks of the output,
  // which is still escaped.
  if (At(produced, "console").is_string() && !At(produced, "console").get<std::string>().empty())
    out << "<h3>Console output</h3>\n<pre>" << Escape(Text(At(produced, "console"))) << "</pre>\n";
  out << "<h3>Driver mistakes the platform detected</h3>\n";
  // Value is used because the shape of an entry is not fixed here: objects become a table, plain
  // texts a list, and an empty list "(none)".
  Value(out, At(produced, "mistakes"));
  out << "<h3>POST codes</h3>\n<p class=\"mono\">";
  for (const auto& c : At(At(r, "machine"), "post_codes")) out << Escape(Text(c)) << " ";
  out << "</p>\n</section>\n</body>\n</html>\n";
  return out.str();
}

}  // namespace sim
