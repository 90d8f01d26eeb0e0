// Building blocks of the HTML boot report, for BootReportHtml and the sections' own renderers:
// escaping, tables of JSON rows, and horizontal bar charts in inline SVG. Nothing here refers to
// anything outside the page.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::html {

// Text made safe for element content and attribute values.
std::string Escape(const std::string& text);
// A JSON value as text: strings as they are, other values as compact JSON.
std::string Text(const nlohmann::json& value);

// A table with one column per key; rows are JSON objects (a missing key is an empty cell).
void Table(std::ostream& out, const nlohmann::json& rows, const std::vector<std::string>& keys,
           const std::vector<std::string>& headings = {});
// Every key of every row, in first-seen order, for rows whose shape the renderer does not know.
std::vector<std::string> KeysOf(const nlohmann::json& rows);
// Any JSON value: arrays of objects as tables, objects as key/value tables, others as text.
void Value(std::ostream& out, const nlohmann::json& value);

// One bar of a chart: [start, end) on the chart's axis, a label and a CSS colour.
struct Bar {
  double start, end;
  std::string label, colour, title;
};
// Bars in one row over [0, axisEnd), with axis labels from `ticks` (position, text).
void BarChart(std::ostream& out, const std::vector<Bar>& bars, double axisEnd,
              const std::vector<std::pair<double, std::string>>& ticks, int height = 34);

// A stable colour for a category name.
std::string ColourFor(const std::string& name);

// "0x..." text as a number (0 when it is none).
uint64_t HexValue(const nlohmann::json& value);

}  // namespace sim::html
